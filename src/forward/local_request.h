#pragma once
// The request a webhook becomes on the local server: which URL it goes to
// (never off the target's scheme, host and port) and which header lines it
// carries (never one with a line break or NUL). Kept apart from the transfer
// machinery so that it can be checked on its own.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "wire/protocol.h"

namespace zv::forward {

struct ForwardRequest {
  std::string method;  // sent exactly as given
  // Base URL of the local server (scheme, host, optional port, optional
  // path prefix). The request may not leave its scheme, host or port.
  std::string target;
  std::string path;  // joined to `target` by joinTargetPath
  // Copied under canonical names; framing headers (Host, Content-Length,
  // Transfer-Encoding, Trailer) are never taken from here.
  std::map<std::string, std::string> headers;
  std::string body;
};

// A delivery's request, without its target: the method (POST when absent),
// the payload's path (else its URL's path, else "/"), the headers, and the
// body Base64-decoded (a body that is not Base64 is taken as it is).
ForwardRequest replayedRequest(const wire::deliverPayload& payload);
// The same with the payload's body handed over in `bodyText` (the payload's
// own Body is not read): a body that is not Base64 is then kept without a
// copy, and one the reader decoded already (BodyDecoded) is taken as it is.
ForwardRequest replayedRequest(const wire::deliverPayload& payload, std::string bodyText);

// What a URL reaches: a request that leaves any of these is not ours to send.
struct Reach {
  std::string scheme, user, password, host, port;
  bool operator==(const Reach&) const = default;
};

// What is decided once per target: where it reaches and which proxy it
// goes through.
struct TargetInfo {
  std::optional<Reach> reach;  // absent: the target does not parse
  std::string error;
  std::string proxy;
};
TargetInfo targetInfo(const std::string& target);

// The request URL in the form curl sends it (blanks and bytes outside ASCII
// percent-encoded), refused when it leaves the target's scheme, host or port.
Result<std::string> requestURL(const ForwardRequest& req, const TargetInfo& target);

// The same, remembering the URLs made last by what they were made of:
// webhooks come to a few paths again and again, and curl's parser costs a
// busy forwarding thread a few per cent. One thread's only.
class RequestURLs {
 public:
  Result<std::string> of(const ForwardRequest& req, const TargetInfo& target);

 private:
  std::unordered_map<std::string, std::string> made_;
};

// The headers sent: the webhook's under canonical names without framing
// headers, then `extra` over them. A name that is not a token or a value
// with CR, LF or NUL refuses the request.
Result<std::map<std::string, std::string>> requestHeaders(const ForwardRequest& req,
                                                          const std::map<std::string, std::string>& extra);

bool sendsBody(const ForwardRequest& req);

// The header lines handed to curl; its own additions (Accept, Expect, and a
// Content-Type for a body) are switched off by naming them without a value.
std::vector<std::string> curlHeaderLines(const std::map<std::string, std::string>& headers, bool withBody);

}  // namespace zv::forward
