#pragma once
// One message from the relay, parsed once by a reader that is fast on large
// strings (a "deliver" carries the whole webhook body). Reading follows the
// strict rules of base/json.h and gives the same errors: a value of the
// wrong type fails, unknown keys are ignored, null or a missing key leaves
// the field empty, and bytes inside strings that are not valid UTF-8 read as
// U+FFFD.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/protocol.h"

namespace zv::wire {

// The fields an incoming message is signed with.
struct signedFields {
  std::string type;
  std::string nonce;
  std::int64_t ts = 0;
  std::string sig;
};

class IncomingMessage {
 public:
  // Fails with "invalid JSON: ..." when `raw` is not one JSON document.
  static Result<IncomingMessage> parse(std::string_view raw);
  // The same for a message of at least `fromBytes`, but a top-level "body"
  // whose text is plain (printable ASCII, no escapes, as Base64 is) is not
  // copied into the document: it stays a view into `raw`, which must then
  // outlive the message. What is read from it is the same as with parse().
  static Result<IncomingMessage> parseViewingBody(std::string_view raw, std::size_t fromBytes = 64 * 1024);

  IncomingMessage(IncomingMessage&&) noexcept;
  IncomingMessage& operator=(IncomingMessage&&) noexcept;
  ~IncomingMessage();

  Result<baseMessage> base() const;
  Result<deliverPayload> deliver() const;
  // The same, with a Base64 body decoded straight out of the document into
  // Body (BodyDecoded set): the whole body text is not copied first. A body
  // that is not Base64 is its text, as with deliver().
  Result<deliverPayload> deliverDecodingBody() const;
  Result<errorMessage> error() const;
  Result<signedFields> signature() const;

 private:
  struct Document;
  explicit IncomingMessage(std::unique_ptr<Document> doc);
  std::unique_ptr<Document> doc_;
};

}  // namespace zv::wire
