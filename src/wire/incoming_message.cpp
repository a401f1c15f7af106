// Boost.JSON instead of nlohmann/json here: it reads a 1 MiB string about
// fifty times faster, which decides the cost of a large delivery.
#include "wire/incoming_message.h"

#include <limits>
#include <optional>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "wire/plain_body.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/unicode_text.h"

namespace zv::wire {

namespace bj = boost::json;

struct IncomingMessage::Document {
  // The arena holds every string of the document and is dropped at once.
  bj::monotonic_resource arena;
  // Declared after arena so that it is destroyed first; its storage lies in the arena.
  bj::value root;

  // The top-level "body" as a view into the message, when it was lifted
  // out (the document holds "" in its place).
  std::optional<std::string_view> body;

  // root keeps the address of arena, so a Document must stay where it was built. IncomingMessage
  // holds it by pointer and can therefore be moved.
  Document(std::string_view text, bj::error_code& ec) : root(bj::parse(text, ec, &arena, options())) {}

  // The message with its body's text left out: the same document but for
  // that one string, which the reader takes from `lifted`.
  Document(const LiftedBody& lifted, std::string_view text, bj::error_code& ec)
      : root(parseWithout(lifted, text, ec, &arena)), body(lifted.text) {}

  static bj::value parseWithout(const LiftedBody& lifted, std::string_view text, bj::error_code& ec,
                                bj::storage_ptr storage) {
    bj::stream_parser p(bj::storage_ptr(), options());
    p.reset(std::move(storage));
    p.write(text.data(), lifted.begin, ec);
    if (!ec) p.write("\"\"", 2, ec);
    if (!ec) p.write(text.data() + lifted.end, text.size() - lifted.end, ec);
    if (!ec) p.finish(ec);
    if (ec) return nullptr;
    return p.release();
  }

  static bj::parse_options options() {
    bj::parse_options o;
    // The parser recurses once per level; this is far beyond any real
    // message and far below what a thread's stack holds.
    o.max_depth = 1000;
    return o;
  }
};

namespace {

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    // Signed, unsigned and floating-point values share one name in error texts.
    default: return "number";
  }
}

std::string copyText(const bj::string& s) { return std::string(s.data(), s.size()); }

// FieldReader's rules over a Boost.JSON value: the first type mismatch is
// kept and reported by finish(); a missing key or null leaves the field.
class ObjectReader {
 public:
  // `liftedBody`: the text of the top-level "body" when the document holds
  // "" in its place.
  ObjectReader(const bj::value& value, std::string_view typeName,
               std::optional<std::string_view> liftedBody = std::nullopt)
      : typeName_(typeName), liftedBody_(liftedBody) {
    if (value.is_object()) {
      object_ = &value.get_object();
    } else if (!value.is_null()) {
      error_ = Error(unmarshalValueError(kindName(value), typeName_));
    }
  }

  ObjectReader& text(std::string_view key, std::string& out) {
    if (const bj::value* v = member(key)) {
      if (v->is_string()) {
        out = std::string(stringOf(key, *v));
      } else {
        mismatch(key, *v, "string");
      }
    }
    return *this;
  }

  // A text that is taken decoded when it is standard Base64.
  ObjectReader& base64Text(std::string_view key, std::string& out, bool& decoded) {
    if (const bj::value* v = member(key)) {
      if (!v->is_string()) {
        mismatch(key, *v, "string");
        return *this;
      }
      const std::string_view text = stringOf(key, *v);
      if (auto bytes = base64Decode(text)) {
        out = std::move(*bytes);
        decoded = true;
      } else {
        out = std::string(text);
      }
    }
    return *this;
  }

  ObjectReader& boolean(std::string_view key, bool& out) {
    if (const bj::value* v = member(key)) {
      if (v->is_bool()) {
        out = v->get_bool();
      } else {
        mismatch(key, *v, "bool");
      }
    }
    return *this;
  }

  // The parser keeps whole numbers as int64 when they fit and as uint64 above that, so
  // 9223372036854775808, one past the maximum, is a mismatch. So is 1.0, which is stored as a
  // double.
  ObjectReader& integer(std::string_view key, std::int64_t& out) {
    if (const bj::value* v = member(key)) {
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (v->is_int64()) {
        out = v->get_int64();
      } else if (v->is_uint64() && v->get_uint64() <= max) {
        out = static_cast<std::int64_t>(v->get_uint64());
      } else {
        mismatch(key, *v, "int64");
      }
    }
    return *this;
  }

  ObjectReader& textMap(std::string_view key, std::map<std::string, std::string>& out) {
    const bj::value* v = member(key);
    if (!v) return *this;
    if (!v->is_object()) {
      mismatch(key, *v, "map[string]string");
      return *this;
    }
    // Filled separately so that a bad entry leaves out untouched instead of half replaced.
    std::map<std::string, std::string> result;
    for (const auto& item : v->get_object()) {
      std::string name(item.key());
      if (item.value().is_null()) {
        // Indexing alone creates the entry, so {"a":null} yields "a" with an empty string.
        result[std::move(name)];
      } else if (item.value().is_string()) {
        result[std::move(name)] = copyText(item.value().get_string());
      } else {
        mismatch(key, item.value(), "string");
        return *this;
      }
    }
    out = std::move(result);
    return *this;
  }

  // Has to end each chain of reads, because the reads themselves return no failure.
  Result<void> finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  std::string_view stringOf(std::string_view key, const bj::value& v) const {
    if (liftedBody_ && key == "body") return *liftedBody_;
    const bj::string& s = v.get_string();
    return {s.data(), s.size()};
  }

  const bj::value* member(std::string_view key) const {
    // After the first error every later lookup finds nothing, so the rest of a chain does no work
    // and cannot change which error is reported.
    if (error_ || !object_) return nullptr;
    const bj::value* v = object_->if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }

  void mismatch(std::string_view key, const bj::value& value, std::string_view want) {
    if (!error_) error_ = Error(unmarshalFieldError(kindName(value), typeName_, key, want));
  }

  const bj::object* object_ = nullptr;
  std::string typeName_;
  std::optional<std::string_view> liftedBody_;
  std::optional<Error> error_;
};

// Moves value out on success, so the caller's local is spent afterwards. On failure the fields
// read so far are not returned.
template <class T>
Result<T> finished(const ObjectReader& reader, T& value) {
  if (auto read = reader.finish(); !read) return fail(read.error());
  return std::move(value);
}

}  // namespace

IncomingMessage::IncomingMessage(std::unique_ptr<Document> doc) : doc_(std::move(doc)) {}
// Defaulted here rather than in the header because deleting through the unique_ptr needs the
// complete Document type.
IncomingMessage::IncomingMessage(IncomingMessage&&) noexcept = default;
IncomingMessage& IncomingMessage::operator=(IncomingMessage&&) noexcept = default;
IncomingMessage::~IncomingMessage() = default;

// The strict parse comes first, so valid input never pays for the UTF-8 check or the repaired
// copy. Valid UTF-8 with a syntax error is not parsed again, as replacing bytes could not help it.
Result<IncomingMessage> IncomingMessage::parse(std::string_view raw) {
  bj::error_code ec;
  auto doc = std::make_unique<Document>(raw, ec);
  if (ec && !isValidUTF8(raw)) {
    // Read leniently, as Go's reader does: a byte that is not valid UTF-8
    // becomes U+FFFD. Outside strings such a byte stays a syntax error.
    ec = {};
    // Replaces the failed document, arena included. The repaired text may be a temporary because
    // the tree keeps no view into it.
    doc = std::make_unique<Document>(replaceInvalidUTF8(raw), ec);
  }
  if (ec) return fail("invalid JSON: " + ec.message());
  return IncomingMessage(std::move(doc));
}

// A large delivery is mostly its body: left out of the document, its text
// is neither scanned nor copied by the JSON reader, and the Base64 decoder
// reads it where it lies. Anything unusual takes the ordinary way.
Result<IncomingMessage> IncomingMessage::parseViewingBody(std::string_view raw, std::size_t fromBytes) {
  if (raw.size() < fromBytes) return parse(raw);
  const auto lifted = liftPlainBody(raw);
  if (!lifted) return parse(raw);
  bj::error_code ec;
  auto doc = std::make_unique<Document>(*lifted, raw, ec);
  if (ec) return parse(raw);
  return IncomingMessage(std::move(doc));
}

// A missing type is no error and gives an empty Type, which matches none of the types a caller
// compares with. Like the other accessors it needs doc_, which a moved-from message no longer has.
Result<baseMessage> IncomingMessage::base() const {
  baseMessage m;
  ObjectReader reader(doc_->root, "baseMessage");
  reader.text("type", m.Type);
  return finished(reader, m);
}

namespace {

// Every field of "deliver" but its body.
ObjectReader& readDeliverHead(ObjectReader& reader, deliverPayload& m) {
  return reader.text("type", m.Type)
      .text("delivery_id", m.DeliveryID)
      .text("event_id", m.EventID)
      .text("endpoint_id", m.EndpointID)
      .text("endpoint_name", m.EndpointName)
      .text("rule_name", m.RuleName)
      .boolean("transformed", m.Transformed)
      .text("method", m.Method)
      .text("url", m.URL)
      .text("path", m.Path)
      .textMap("headers", m.Headers);
}

}  // namespace

Result<deliverPayload> IncomingMessage::deliver() const {
  deliverPayload m;
  ObjectReader reader(doc_->root, "deliverPayload", doc_->body);
  readDeliverHead(reader, m).text("body", m.Body);
  return finished(reader, m);
}

Result<deliverPayload> IncomingMessage::deliverDecodingBody() const {
  deliverPayload m;
  ObjectReader reader(doc_->root, "deliverPayload", doc_->body);
  readDeliverHead(reader, m).base64Text("body", m.Body, m.BodyDecoded);
  return finished(reader, m);
}

Result<errorMessage> IncomingMessage::error() const {
  errorMessage m;
  ObjectReader reader(doc_->root, "errorMessage");
  reader.text("type", m.Type).text("code", m.Code).text("message", m.Message);
  return finished(reader, m);
}

// Only reads the fields; checking them against a key is left to the caller. An absent field keeps
// its default and is not reported here, while a wrong type, such as a string for "ts", fails.
Result<signedFields> IncomingMessage::signature() const {
  signedFields f;
  ObjectReader reader(doc_->root, "signedMessage");
  reader.text("type", f.type).text("nonce", f.nonce).integer("ts", f.ts).text("sig", f.sig);
  return finished(reader, f);
}

}  // namespace zv::wire
