// The local request a delivery becomes, from the delivery as the tunnel
// reads it.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "forward/local_request.h"
#include "wire/incoming_message.h"

namespace zv::forward {
namespace {

using wire::IncomingMessage;

// The tunnel reads a delivery's body decoded straight out of the document:
// the same bytes the local request would decode from the text, the same
// text when it is not Base64, the same refusals.
TEST(ReplayedRequest, BodyDecodedWhileReadingIsTheSameBody) {
  struct Case {
    std::string body;  // as it stands in the JSON text
    std::string want;
    bool decoded;
  };
  const std::string big = base64Encode(std::string(100000, '\x7f'));
  const Case cases[] = {
      {"\"aGk=\"", "hi", true},
      {"\"aGVs\\r\\nbG8=\"", "hello", true},
      {"\"\"", "", true},
      {"\"{not base64}\"", "{not base64}", false},
      {"\"aGk\"", "aGk", false},
      {"\"" + big + "\"", std::string(100000, '\x7f'), true},
  };
  for (const auto& c : cases) {
    const std::string raw = R"({"type":"deliver","delivery_id":"d","headers":{"A":"b"},"body":)" + c.body + "}";
    auto msg = IncomingMessage::parse(raw);
    ASSERT_TRUE(msg);
    auto p = msg->deliverDecodingBody();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Body, c.want) << c.body.substr(0, 20);
    EXPECT_EQ(p->BodyDecoded, c.decoded) << c.body.substr(0, 20);
    EXPECT_EQ(p->DeliveryID, "d");
    EXPECT_EQ(p->Headers, (std::map<std::string, std::string>{{"A", "b"}}));
    auto copied = msg->deliver();
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied->BodyDecoded);
    EXPECT_EQ(replayedRequest(*p, p->Body).body, replayedRequest(*copied).body);
  }
  auto msg = IncomingMessage::parse(R"({"type":"deliver","body":{"a":1}})");
  ASSERT_TRUE(msg);
  auto p = msg->deliverDecodingBody();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "json: cannot unmarshal object into field deliverPayload.body of type string");
}

}  // namespace
}  // namespace zv::forward
