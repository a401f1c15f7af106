// One incoming tunnel message taken the way the connection takes it: parsed
// once, typed, its signature checked against a fixed session key, and a
// "deliver" decoded into its record, its forwarding target and the local
// request it becomes. Reading the record twice gives the same fields, the
// target is always the default one or a rule's, the request URL never
// leaves the target's scheme, host and port, and no header line sent holds
// CR, LF or NUL.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/headers.h"
#include "wire/incoming_message.h"
#include "forward/local_request.h"
#include "forward/matcher.h"
#include "wire/protocol.h"
#include "wire/signing.h"
#include "fuzz_check.h"

namespace {

using namespace zv::forward;
using namespace zv::wire;

constexpr std::string_view sessionKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t now = 1765000000;
const std::string defaultTarget = "http://localhost:3000";

auto fields(const deliverPayload& p) {
  return std::tie(p.Type, p.DeliveryID, p.EventID, p.EndpointID, p.EndpointName, p.RuleName, p.Transformed,
                  p.Method, p.URL, p.Path, p.Headers, p.Body);
}

const std::vector<LocalRule>& rules() {
  static const std::vector<LocalRule> list = [] {
    LocalRule stripe;
    stripe.Name = "stripe";
    stripe.Matcher.Text = "stripe";
    stripe.ForwardTo = "localhost:4000";
    stripe.Enabled = true;
    LocalRule github;
    github.Name = "github";
    github.Matcher.Text = "^/gh/[a-z]+$";
    github.Matcher.Regex = true;
    github.Matcher.Fields = {"path"};
    github.Matcher.Methods = {"POST"};
    github.ForwardTo = "127.0.0.1:5000";
    github.Enabled = true;
    return std::vector<LocalRule>{stripe, github};
  }();
  return list;
}

// The URL is handed to curl in its normalised form, scheme://host:port/...:
// what comes after the authority is the path, so the prefix alone says
// where the request goes.
void checkStaysOnTarget(const std::string& url, std::string_view authority) {
  FUZZ_CHECK(url.starts_with(authority));
  FUZZ_CHECK(url.size() > authority.size() && url[authority.size()] == '/');
}

void checkLocalRequest(const deliverPayload& payload, const std::string& target) {
  ForwardRequest req = replayedRequest(payload);
  req.target = target;
  if (auto url = requestURL(req, targetInfo(target))) {
    checkStaysOnTarget(*url, target);
  }
  auto headers = requestHeaders(req, {});
  if (!headers) return;
  for (const std::string& line : curlHeaderLines(*headers, sendsBody(req))) {
    FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    std::string_view name(line);
    name = name.substr(0, name.find_first_of(":;"));
    FUZZ_CHECK(zv::isHeaderToken(name));
  }
}

// Two readings of a record agree: the same fields, or the same error.
bool sameReading(const zv::Result<deliverPayload>& a, const zv::Result<deliverPayload>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message() == b.error().message();
  return fields(*a) == fields(*b) && a->BodyDecoded == b->BodyDecoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto msg = IncomingMessage::parse(raw);
  // With the body left where it lies in the message, it reads the same.
  auto viewing = IncomingMessage::parseViewingBody(raw, 0);
  FUZZ_CHECK(viewing.has_value() == msg.has_value());
  if (!msg) return 0;
  FUZZ_CHECK(sameReading(viewing->deliver(), msg->deliver()));
  FUZZ_CHECK(sameReading(viewing->deliverDecodingBody(), msg->deliverDecodingBody()));
  auto type = msg->base();
  if (!type) return 0;
  auto signature = msg->signature();
  if (type->Type == "ping") {
    (void)parsePingMessage(raw);
    if (signature) (void)verifySignedFieldsAt(*signature, sessionKey, now);
    return 0;
  }
  if (type->Type == "error") {
    (void)msg->error();
    return 0;
  }
  if (type->Type != "deliver") return 0;

  // Signed with the right key at the right time passes; a changed key fails.
  if (signature && verifySignedFieldsAt(*signature, sessionKey, now)) {
    FUZZ_CHECK(!verifySignedFieldsAt(*signature, "another key", now));
    FUZZ_CHECK(!verifySignedFieldsAt(*signature, sessionKey, now + 3600));
  }

  auto copied = msg->deliver();
  auto again = parseDeliverPayload(raw);
  FUZZ_CHECK(copied.has_value() == again.has_value());
  if (!copied) return 0;
  FUZZ_CHECK(fields(*copied) == fields(*again));

  MatchInput in;
  in.Method = copied->Method.empty() ? "POST" : copied->Method;
  in.Path = copied->Path;
  in.Body = copied->Body;
  in.Source = headerValue(copied->Headers, "X-Webhook-Source");
  in.EndpointName = copied->EndpointName;
  in.EndpointID = copied->EndpointID;
  in.RuleName = copied->RuleName;
  in.Transformed = copied->Transformed;
  std::string target = SelectForwardTarget(rules(), defaultTarget, in);
  FUZZ_CHECK(target == defaultTarget || target == "http://localhost:4000" || target == "http://127.0.0.1:5000");
  checkLocalRequest(*copied, target);
  return 0;
}
