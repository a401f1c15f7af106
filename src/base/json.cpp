/*
 * Writes JSON in two passes and reads it in two stages. For writing, the library serialises the
 * tree and the resulting text is then escaped for HTML. For reading, parseJSON turns text into a
 * tree, and a FieldReader copies members of one object into the caller's variables through chained
 * calls. The first mismatch is kept in the reader and blocks later typed reads, so finish() has to
 * be called at the end to learn of it; fields read before the mismatch keep their new values.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace zv {

namespace {

std::string dumpGo(const ordered_json& value, int indent) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the library's default handler would
  // throw. Escaping must come after dump, which would otherwise double the added backslashes.
  return goEscapeJSON(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string goEscapeJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // <, >, & and U+2028/U+2029 can only occur inside strings, so a plain
    // pass over the serialised text is safe.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9, so the last byte picks the escape.
      // Skipping two here and one in the loop header passes all three bytes.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string toJSON(const ordered_json& value) { return dumpGo(value, -1); }
std::string toIndentedJSON(const ordered_json& value) { return dumpGo(value, 2); }

Result<json> parseJSON(std::string_view text) {
  try {
    try {
      return json::parse(text.begin(), text.end());
    } catch (const json::parse_error&) {
      // Read leniently, as Go's reader does: a byte that is not valid UTF-8
      // becomes U+FFFD. Outside strings such a byte stays a syntax error.
      if (isValidUTF8(text)) throw;
      std::string repaired = replaceInvalidUTF8(text);
      return json::parse(repaired.begin(), repaired.end());
    }
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    return fail("invalid JSON: " + what);
  }
}

std::string jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

Result<std::int64_t> jsonToInt64(const json& v) {
  // The library counts unsigned values as integers too, so they are excluded here and
  // range-checked below: 9223372036854775807 passes, 9223372036854775808 is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return fail(fmt::format("json: cannot unmarshal number {} into value of type int64", u));
  }
  // Floats are refused even when whole, so 1.0 is an error rather than 1.
  if (v.is_number_float()) {
    return fail(fmt::format("json: cannot unmarshal number {} into value of type int64", v.dump()));
  }
  return fail(fmt::format("json: cannot unmarshal {} into value of type int64", jsonTypeName(v)));
}

std::string unmarshalValueError(std::string_view got, std::string_view typeName) {
  return fmt::format("json: cannot unmarshal {} into value of type {}", got, typeName);
}

std::string unmarshalFieldError(std::string_view got, std::string_view typeName, std::string_view key,
                                std::string_view want) {
  return fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", got, typeName, key, want);
}

// Keeps only a reference to the object, which must outlive the reader. A null object sets no
// error; every read then finds nothing and leaves its field alone.
FieldReader::FieldReader(const json& object, std::string_view typeName) : object_(object), typeName_(typeName) {
  if (!object.is_null() && !object.is_object()) {
    error_ = Error(unmarshalValueError(jsonTypeName(object), typeName_));
  }
}

// Unlike member(), this ignores a remembered error, so it still finds members after a mismatch.
const json* FieldReader::raw(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

const json* FieldReader::member(std::string_view key) {
  if (error_) return nullptr;
  return raw(key);
}

void FieldReader::mismatch(std::string_view key, const json& value, std::string_view want) {
  if (error_) return;
  error_ = Error(unmarshalFieldError(jsonTypeName(value), typeName_, key, want));
}

FieldReader& FieldReader::text(std::string_view key, std::string& out) {
  if (const json* v = member(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(key, *v, "string");
    }
  }
  return *this;
}

FieldReader& FieldReader::integer(std::string_view key, std::int64_t& out) {
  if (const json* v = member(key)) {
    if (auto n = jsonToInt64(*v)) {
      out = *n;
    } else {
      // The converter's own error is dropped for one naming the field; a number out of range or
      // with a fraction is thus reported just as "number".
      mismatch(key, *v, "int64");
    }
  }
  return *this;
}

FieldReader& FieldReader::number(std::string_view key, double& out) {
  if (const json* v = member(key)) {
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      mismatch(key, *v, "float64");
    }
  }
  return *this;
}

FieldReader& FieldReader::boolean(std::string_view key, bool& out) {
  if (const json* v = member(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(key, *v, "bool");
    }
  }
  return *this;
}

FieldReader& FieldReader::textMap(std::string_view key, std::map<std::string, std::string>& out) {
  if (const json* v = member(key)) {
    if (!v->is_object()) {
      mismatch(key, *v, "map[string]string");
      return *this;
    }
    // Filled aside and moved over at the end, so a bad item leaves the caller's map untouched, and
    // a good map replaces the old one rather than merging.
    std::map<std::string, std::string> result;
    for (const auto& [k, item] : v->items()) {
      if (item.is_null()) {
        // Indexing alone inserts the key with an empty string, so a null item is kept rather than
        // dropped.
        result[k];
      } else if (item.is_string()) {
        result[k] = item.get<std::string>();
      } else {
        mismatch(key, item, "string");
        return *this;
      }
    }
    out = std::move(result);
  }
  return *this;
}

FieldReader& FieldReader::textList(std::string_view key, std::vector<std::string>& out) {
  if (const json* v = member(key)) {
    if (!v->is_array()) {
      mismatch(key, *v, "[]string");
      return *this;
    }
    std::vector<std::string> result;
    for (const auto& item : *v) {
      if (item.is_null()) {
        result.emplace_back();
      } else if (item.is_string()) {
        result.push_back(item.get<std::string>());
      } else {
        // The error names the list's key and the item's type, not the item's position: ["a", 5]
        // gives "cannot unmarshal number".
        mismatch(key, item, "string");
        return *this;
      }
    }
    out = std::move(result);
  }
  return *this;
}

Result<void> FieldReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace zv
