// A large message's body read where it lies: the message reads exactly as
// the ordinary way reads it, whether the body was lifted out or not, and it
// is lifted only when that is sure to be so.
#include "wire/plain_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "wire/incoming_message.h"

namespace zv::wire {
namespace {

// Puts the whole result into one string, errors and the decoded flag included, so that two
// readings can be compared with a single check.
std::string described(const Result<deliverPayload>& p) {
  if (!p) return "error: " + p.error().message();
  std::string s = p->Type + "|" + p->DeliveryID + "|" + p->Method + "|" + p->Path + "|" +
                  (p->BodyDecoded ? "decoded|" : "text|") + p->Body;
  for (const auto& [k, v] : p->Headers) s += "|" + k + "=" + v;
  return s;
}

// Reads the message both with the body as text and with it decoded, since lifting must not change
// either.
std::string readBoth(const Result<IncomingMessage>& m) {
  if (!m) return "parse error: " + m.error().message();
  return described(m->deliver()) + " / " + described(m->deliverDecodingBody());
}

TEST(PlainBody, ReadsAsTheOrdinaryWayAndLiftsOnlyWhenSure) {
  struct Case {
    std::string raw;
    bool lifted;
  };
  // Lifting needs exactly one top-level "body" whose value is a string of plain characters. A
  // "body" inside headers or quoted within path does not count; a duplicate, an escape in the key
  // or value, or a byte outside ASCII rules it out. Lifting does not vouch for the rest of the
  // message: trailing text after the object still lifts.
  const std::vector<Case> cases = {
      {R"({"type":"deliver","delivery_id":"d","body":"aGVsbG8="})", true},
      {R"({"type":"deliver","body":"hello, world"})", true},
      {R"({"type":"deliver","body":""})", true},
      {R"(  { "body" : "aGk=" , "type":"deliver" }  )", true},
      {R"({"headers":{"body":"eA=="},"body":"aGk=","type":"deliver"})", true},
      {R"({"path":"\"body\":\"eA==\"","body":"aGk="})", true},
      {R"({"extra":["]","}",{"a":"\"}"},[[]]],"n":-1.5e3,"t":true,"z":null,"body":"aGk="})", true},
      {R"({"body":"aGk="} x)", true},
      {"{\"method\":\"P\xffT\",\"body\":\"aGk=\"}", true},
      {R"({"body":"aGk=","body":"eA=="})", false},
      {R"({"body":"a\nGk="})", false},
      {R"({"body":"aGk\/"})", false},
      {"{\"body\":\"a\xc3\xa9\"}", false},
      {"{\"body\":\"a\x01\"}", false},
      {R"({"bo\u0064y":"aGk=","body":"eA=="})", false},
      {R"({"body":12})", false},
      {R"({"body":{"a":1}})", false},
      {R"({"body":null,"type":"deliver"})", false},
      {R"({"body":"aGk=", })", false},
      {R"({"body":"aGk=)", false},
      {R"(["body","aGk="])", false},
      {R"({"type":"deliver"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(liftPlainBody(c.raw).has_value(), c.lifted) << c.raw;
    // Holds for each case, lifted or not, and covers the error text where parsing fails.
    EXPECT_EQ(readBoth(IncomingMessage::parseViewingBody(c.raw, 0)), readBoth(IncomingMessage::parse(c.raw))) << c.raw;
  }
}

TEST(PlainBody, ALargeBodyIsDecodedFromTheMessage) {
  std::string bytes(200000, '\0');
  // 31 is odd, so the bytes run 7, 38, 69 and so on through all 256 values before repeating.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  const std::string raw = R"({"type":"deliver","delivery_id":"d1","body":")" + base64Encode(bytes) + R"("})";
  const auto lifted = liftPlainBody(raw);
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->text, base64Encode(bytes));
  // The range is half-open and includes both quotes, while text leaves them out.
  EXPECT_EQ(raw.substr(lifted->begin, lifted->end - lifted->begin), "\"" + base64Encode(bytes) + "\"");
  auto msg = IncomingMessage::parseViewingBody(raw);
  ASSERT_TRUE(msg);
  auto payload = msg->deliverDecodingBody();
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->BodyDecoded);
  // BodyDecoded tells that Body holds the raw bytes, no longer their Base64 form.
  EXPECT_EQ(payload->Body, bytes);
  EXPECT_EQ(payload->DeliveryID, "d1");
}

// The scan for the end of plain text stops at the first byte that is not
// plain, wherever it lies (inside or after the wide steps).
TEST(PlainBody, PlainTextEndsAtTheFirstByteThatIsNot) {
  const std::string plain(200, 'A');
  EXPECT_EQ(plainTextLength(plain.data(), plain.size()), plain.size());
  for (std::size_t at = 0; at < plain.size(); ++at) {
    // A quote, a backslash, control characters and bytes from 0x80 up end plain text. 0x7f does
    // not, as JSON allows it unescaped, so for it the full length of 200 is expected.
    for (char stop : {'"', '\\', '\x00', '\x1f', '\x7f', '\x80', '\xff'}) {
      std::string text = plain;
      text[at] = stop;
      const std::size_t want = stop == '\x7f' ? plain.size() : at;
      EXPECT_EQ(plainTextLength(text.data(), text.size()), want) << at << " " << int(stop);
    }
  }
}

}  // namespace
}  // namespace zv::wire
