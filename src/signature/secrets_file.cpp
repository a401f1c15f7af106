/*
 * Keeps the signing secrets as a list of endpoints, finds the entry for a delivery or a typed
 * name, and converts the list to and from JSON on disk. The text given as the endpoint is the key:
 * set and remove go by it, while the lookups also try the account's ID and name. Loading reads and
 * decodes the whole file and saving encodes and replaces it, so a change means load, modify, save.
 * The lookups return pointers into entries, which set and remove can invalidate.
 */
#include "signature/secrets_file.h"

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/platform/platform.h"

namespace zv::signature {

const EndpointSecret* Secrets::forDelivery(std::string_view endpointName, std::string_view endpointID) const {
  // The account's ID first: it never changes, while a name may.
  for (const auto& e : entries) {
    // Both IDs must be non-empty, or an entry stored without one would match any delivery that has
    // none.
    if (!endpointID.empty() && !e.id.empty() && e.id == endpointID) return &e;
  }
  // A second pass, begun only after no ID matched anywhere, so an ID match late in the list beats
  // a name match early in it.
  for (const auto& e : entries) {
    // The stored text may itself be a name or an ID, so it is compared with both: an entry set
    // under the bare ID is found even if its id field was left empty.
    if ((!endpointName.empty() && (e.endpoint == endpointName || (!e.name.empty() && e.name == endpointName))) ||
        (!endpointID.empty() && e.endpoint == endpointID)) {
      return &e;
    }
  }
  return nullptr;
}

const EndpointSecret* Secrets::find(std::string_view endpoint) const {
  for (const auto& e : entries) {
    if (e.endpoint == endpoint) return &e;
  }
  return nullptr;
}

const EndpointSecret* Secrets::named(std::string_view endpoint) const {
  // The exact key wins, so an entry stays reachable by its own text even when that is also another
  // endpoint's name.
  if (const EndpointSecret* e = find(endpoint)) return e;
  // It is not known whether the text is a name or an ID, so it is offered as both.
  return forDelivery(endpoint, endpoint);
}

void Secrets::set(EndpointSecret e) {
  for (auto& existing : entries) {
    if (existing.endpoint == e.endpoint) {
      // The key stays the same, so replacing in place keeps the order and no sort is needed.
      existing = std::move(e);
      return;
    }
  }
  entries.push_back(std::move(e));
  // Sorting by key after an insertion makes the order in the file independent of the order in
  // which endpoints were added.
  std::ranges::sort(entries, {}, &EndpointSecret::endpoint);
}

bool Secrets::remove(std::string_view endpoint) {
  return std::erase_if(entries, [&](const EndpointSecret& e) { return e.endpoint == endpoint; }) > 0;
}

std::string secretsPath(const std::string& configDir) { return joinPath({configDir, "secrets.json"}); }

std::string encodeSecrets(const Secrets& s) {
  ordered_json list = ordered_json::array();
  for (const auto& e : s.entries) {
    ordered_json j;
    j["endpoint"] = e.endpoint;
    if (!e.id.empty()) j["endpoint_id"] = e.id;
    if (!e.name.empty()) j["endpoint_name"] = e.name;
    j["scheme"] = schemeName(e.config.scheme);
    // Only hmac uses these settings, so for other schemes they are left out, and values set there
    // do not survive a save and load.
    if (e.config.scheme == Scheme::hmac) {
      j["header"] = e.config.header;
      j["algorithm"] = algorithmName(e.config.algorithm);
      j["encoding"] = encodingName(e.config.encoding);
      if (!e.config.prefix.empty()) j["prefix"] = e.config.prefix;
    }
    j["secret"] = e.secret;
    list.push_back(std::move(j));
  }
  ordered_json doc;
  doc["endpoints"] = std::move(list);
  return toIndentedJSON(doc);
}

Result<Secrets> decodeSecrets(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  Secrets s;
  FieldReader top(*doc, "secrets");
  const json* list = top.raw("endpoints");
  if (auto done = top.finish(); !done) return fail(done.error());
  // A document without the list counts as an empty set, whereas a list of the wrong type is an
  // error.
  if (list == nullptr) return s;
  if (!list->is_array()) return fail("secrets: endpoints is not a list");
  for (const auto& item : *list) {
    EndpointSecret e;
    std::string scheme, algorithm, encoding;
    auto read = FieldReader(item, "secret")
                    .text("endpoint", e.endpoint)
                    .text("endpoint_id", e.id)
                    .text("endpoint_name", e.name)
                    .text("scheme", scheme)
                    .text("header", e.config.header)
                    .text("algorithm", algorithm)
                    .text("encoding", encoding)
                    .text("prefix", e.config.prefix)
                    .text("secret", e.secret)
                    .finish();
    if (!read) return fail(read.error());
    auto parsed = parseScheme(scheme);
    // One bad entry fails the whole load instead of being skipped; otherwise the next save would
    // silently delete it from the file.
    if (!parsed) return failWrap("secrets: " + e.endpoint, parsed.error());
    e.config.scheme = *parsed;
    // Entries of the other schemes are written without an algorithm or encoding, so an empty text
    // keeps the defaults of SchemeConfig, sha256 and hex.
    if (!algorithm.empty()) {
      auto a = parseAlgorithm(algorithm);
      if (!a) return failWrap("secrets: " + e.endpoint, a.error());
      e.config.algorithm = *a;
    }
    if (!encoding.empty()) {
      auto en = parseEncoding(encoding);
      if (!en) return failWrap("secrets: " + e.endpoint, en.error());
      e.config.encoding = *en;
    }
    s.entries.push_back(std::move(e));
  }
  return s;
}

Result<Secrets> loadSecrets(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) {
    // Only a missing file means "no secrets yet". Any other read error is passed on, since
    // treating it as empty could lead a later save to overwrite the existing secrets.
    if (data.error().isNotExist()) return Secrets{};
    return fail(data.error());
  }
  auto s = decodeSecrets(*data);
  if (!s) return failWrap(path, s.error());
  return s;
}

Result<void> saveSecrets(const std::string& path, const Secrets& s) {
  // The folder has to exist before the file can be placed in it, so a failure here ends the save.
  if (auto dir = platform::makeDirs(dirName(path), 0700); !dir) return dir;
  return platform::replaceFile(path, encodeSecrets(s), 0600);
}

}  // namespace zv::signature
