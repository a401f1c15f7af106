/*
 * Pins the exact bytes of outgoing tunnel messages and the way incoming ones are read. The
 * encoding tests share one sample system record and its expected text, which they embed whole in
 * larger messages, so a change to that record shows up in several tests at once. System info and
 * auth records keep a fixed field order, whereas key/value messages are written with ascending
 * keys, and every framed message expected here ends in a newline. The parsing tests feed raw text
 * to the readers and compare fields, success or the error's wording.
 */
#include "wire/protocol.h"

#include <gtest/gtest.h>

namespace zv::wire {
namespace {

// Total memory and uptime are left unset, which is why the expected text shows both as 0. Any
// change here must be repeated in sampleInfoWire.
SystemInfo sampleInfo() {
  SystemInfo s;
  s.Hostname = "host-1";
  s.OS = "windows";
  s.Arch = "amd64";
  s.CPUCount = 8;
  s.ToolchainVersion = "gcc 12.2.0";
  s.PID = 4242;
  s.IPAddresses = {"192.168.1.5", "2001:db8::1"};
  s.InContainer = true;
  s.ContainerID = "abcdef012345";
  s.Username = "CORP\\alice";
  return s;
}

// ToolchainVersion travels under the key go_version. Inside these raw literals the two backslashes
// in the user name are JSON's escape for the single one in sampleInfo.
constexpr std::string_view sampleInfoWire =
    R"({"hostname":"host-1","os":"windows","arch":"amd64","cpu_count":8,"total_memory_mb":0,)"
    R"("go_version":"gcc 12.2.0","pid":4242,"ip_addresses":["192.168.1.5","2001:db8::1"],"uptime_sec":0,)"
    R"("in_container":true,"container_id":"abcdef012345","username":"CORP\\alice"})";

TEST(SystemInfoJSON, FieldOrderAndOptionalKeys) {
  EXPECT_EQ(toJSON(systemInfoJSON(sampleInfo())), sampleInfoWire);

  // The three fields behave differently when cleared: an empty address list is written as null, an
  // empty container ID loses its key, and a false in_container is still written.
  SystemInfo bare = sampleInfo();
  bare.IPAddresses.clear();
  bare.ContainerID.clear();
  bare.InContainer = false;
  EXPECT_EQ(toJSON(systemInfoJSON(bare)),
            R"({"hostname":"host-1","os":"windows","arch":"amd64","cpu_count":8,"total_memory_mb":0,)"
            R"("go_version":"gcc 12.2.0","pid":4242,"ip_addresses":null,"uptime_sec":0,)"
            R"("in_container":false,"username":"CORP\\alice"})");
}

TEST(SystemInfoJSON, RoundTrips) {
  // Decodes the fixed text rather than fresh encoder output, so an encoder and decoder that agree
  // on a wrong key name would still be caught.
  auto doc = parseJSON(sampleInfoWire);
  ASSERT_TRUE(doc);
  auto back = decodeSystemInfo(*doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sampleInfo());
}

TEST(AuthMessage, RecordOrderAndDaemonIDOnlyWhenKnown) {
  authMessage m;
  m.Token = "tok<&>";
  m.SystemInfo = sampleInfo();
  EXPECT_EQ(frameMessage(authMessageJSON(m)),
            std::string(R"({"type":"auth","token":"tok\u003c\u0026\u003e","system_info":)") +
                std::string(sampleInfoWire) + "}\n");

  m.DaemonID = "d-1";
  EXPECT_EQ(frameMessage(authMessageJSON(m)),
            std::string(R"({"type":"auth","token":"tok\u003c\u0026\u003e","daemon_id":"d-1","system_info":)") +
                std::string(sampleInfoWire) + "}\n");
}

TEST(KeyValueMessages, UnsignedHeartbeatIsTypeOnly) {
  EXPECT_EQ(frameMessage(heartbeatMessage()), "{\"type\":\"heartbeat\"}\n");
}

// Ascending order applies to the outer keys only: ping_id, system_info, type. The nested record
// still starts with hostname, so it must not pass through a container that sorts its keys.
TEST(KeyValueMessages, PingRespKeysAscendWhileSystemInfoKeepsItsOrder) {
  EXPECT_EQ(frameMessage(pingRespMessage("p-1", sampleInfo())),
            std::string(R"({"ping_id":"p-1","system_info":)") + std::string(sampleInfoWire) +
                R"(,"type":"ping_resp"})" + "\n");
}

// With no response the headers are null and the status is 0, but both keys stay, as does the empty
// body. The error key appears because its text is not empty.
TEST(KeyValueMessages, DeliverRespWithoutResponse) {
  EXPECT_EQ(frameDeliverResp("dl-1", 0, std::nullopt, "", 12, "dial tcp: connection refused", nullptr),
            R"({"body":"","delivery_id":"dl-1","duration_ms":12,"error":"dial tcp: connection refused",)"
            R"("headers":null,"status_code":0,"type":"deliver_resp"})"
            "\n");
}

TEST(KeyValueMessages, DeliverRespWithResponseHasNoErrorKeyAndSortedHeaders) {
  std::map<std::string, std::string> headers{{"X-Zeta", "z"}, {"Content-Type", "text/html"}, {"A", "<b>"}};
  // The replacement character sits in an ordinary literal between raw ones because a raw literal
  // would keep \xEF as four characters. One invalid byte 0xff in the body becomes these three
  // bytes.
  EXPECT_EQ(frameDeliverResp("dl-2", 500, headers, "<p>oops & \xff</p>", 7, "", nullptr),
            R"({"body":"\u003cp\u003eoops \u0026 )"
            "\xEF\xBF\xBD"
            R"(\u003c/p\u003e","delivery_id":"dl-2","duration_ms":7,)"
            R"("headers":{"A":"\u003cb\u003e","Content-Type":"text/html","X-Zeta":"z"},)"
            R"("status_code":500,"type":"deliver_resp"})"
            "\n");
}

// Go's escaping: <, > and & as \u00XX, U+2028/U+2029 escaped, other
// control characters short or as \u00XX, DEL and non-ASCII as they are,
// each invalid byte as U+FFFD.
TEST(KeyValueMessages, DeliverRespEscapesEveryTextLikeGo) {
  using Headers = std::optional<std::map<std::string, std::string>>;
  using Map = std::map<std::string, std::string>;
  // wire holds the expected text only up to the comma before the type key; the loop appends the
  // ending that all cases share.
  struct Case {
    std::int64_t status;
    Headers headers;
    std::string body, error, wire;
  };
  const Case cases[] = {
      {200, Map{}, "", "", R"({"body":"","delivery_id":"dl-\"1\"","duration_ms":-5,"headers":{},"status_code":200,)"},
      {201, Map{{"Content-Type", "text/html; q=\"1\""}, {"X-Empty", ""}, {"A", "<b>&"}}, "plain", "",
       R"({"body":"plain","delivery_id":"dl-\"1\"","duration_ms":-5,)"
       R"("headers":{"A":"\u003cb\u003e\u0026","Content-Type":"text/html; q=\"1\"","X-Empty":""},"status_code":201,)"},
      {500, Map{{"X", "y"}}, std::string("ctl \x01\x1f\b\f\n\r\t \\ \" \x7f"), "",
       R"({"body":"ctl \u0001\u001f\b\f\n\r\t \\ \" )"
       "\x7f"
       R"(","delivery_id":"dl-\"1\"","duration_ms":-5,"headers":{"X":"y"},"status_code":500,)"},
      {302, std::nullopt, "sep \u2028 \u2029 é 😀 <script>", "e & <f>",
       R"({"body":"sep \u2028 \u2029 é 😀 \u003cscript\u003e","delivery_id":"dl-\"1\"","duration_ms":-5,)"
       R"("error":"e \u0026 \u003cf\u003e","headers":null,"status_code":302,)"},
      {200, std::nullopt, "bad \xff byte", "",
       "{\"body\":\"bad \xEF\xBF\xBD byte\","
       R"("delivery_id":"dl-\"1\"","duration_ms":-5,"headers":null,"status_code":200,)"},
  };
  for (const auto& c : cases) {
    // The delivery ID contains quotes and the duration is negative in every case, so ID escaping
    // and the minus sign are checked along with the body.
    EXPECT_EQ(frameDeliverResp("dl-\"1\"", c.status, c.headers, c.body, -5, c.error, nullptr),
              c.wire + R"("type":"deliver_resp"})" + "\n")
        << c.body;
  }
}

// Passing an envelope adds three keys at their sorted places: nonce after headers, sig before
// status_code because 'i' sorts before 't', and ts before type. The sig here is just 64 letters,
// since framing copies the envelope and computes no HMAC.
TEST(KeyValueMessages, SignedDeliverRespKeepsTheKeysInByteOrder) {
  const signingEnvelope env{std::string(32, 'a'), 1700000000, std::string(64, 'b')};
  EXPECT_EQ(frameDeliverResp("dl-1", 0, std::nullopt, "", 12, "dial tcp: connection refused", &env),
            R"({"body":"","delivery_id":"dl-1","duration_ms":12,"error":"dial tcp: connection refused",)"
            R"("headers":null,"nonce":")" +
                env.nonce + R"(","sig":")" + env.sig +
                R"(","status_code":0,"ts":1700000000,"type":"deliver_resp"})"
                "\n");
}

TEST(Parsing, TypeIsReadFirstAndStrictly) {
  struct Case {
    std::string_view raw;
    bool ok;
    std::string_view type;
  };
  // A missing or null type reads as empty and is no error, so callers have to handle an empty
  // type. A type that is not text, or a document that is not an object, is refused.
  const Case cases[] = {
      {R"({"type":"deliver","extra":{"a":[1,2]}})", true, "deliver"},
      {R"({"other":1})", true, ""},
      {R"({"type":null})", true, ""},
      {R"({"type":7})", false, ""},
      {R"(["type"])", false, ""},
      {R"("deliver")", false, ""},
      {"not json", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto m = parseBaseMessage(c.raw);
    EXPECT_EQ(m.has_value(), c.ok) << c.raw;
    // The result may be dereferenced only when it holds a value, and a mismatch in the check above
    // does not stop the loop.
    if (m) {
      EXPECT_EQ(m->Type, c.type) << c.raw;
    }
  }
}

// A null header value becomes an empty string and keeps its key. The body stays as the Base64 text
// that was sent, and the signature fields are skipped like the unknown key "new".
TEST(Parsing, DeliverPayloadReadsEveryFieldAndIgnoresUnknownKeys) {
  auto p = parseDeliverPayload(
      R"({"type":"deliver","delivery_id":"dl","event_id":"ev","endpoint_id":"ep","endpoint_name":"Shop",)"
      R"("rule_name":"r1","transformed":true,"method":"PUT","url":"https://x/y?z=1","path":"/hook",)"
      R"("headers":{"X-Webhook-Source":"stripe","Empty":null},"body":"aGk=","nonce":"n","ts":1,"sig":"s","new":1})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->DeliveryID, "dl");
  EXPECT_EQ(p->EventID, "ev");
  EXPECT_EQ(p->EndpointID, "ep");
  EXPECT_EQ(p->EndpointName, "Shop");
  EXPECT_EQ(p->RuleName, "r1");
  EXPECT_TRUE(p->Transformed);
  EXPECT_EQ(p->Method, "PUT");
  EXPECT_EQ(p->URL, "https://x/y?z=1");
  EXPECT_EQ(p->Path, "/hook");
  EXPECT_EQ(p->Headers, (std::map<std::string, std::string>{{"X-Webhook-Source", "stripe"}, {"Empty", ""}}));
  EXPECT_EQ(p->Body, "aGk=");
}

// The errors read as the strict tree reader writes them; the first field in
// reading order that fails is the one reported.
TEST(Parsing, DeliverPayloadRejectsWrongTypes) {
  struct Case {
    std::string_view raw;
    std::string_view error;
  };
  // The case with two wrong fields shows that reading order is the payload's own, not the text's:
  // body comes first in the JSON, yet delivery_id is reported.
  const Case cases[] = {
      {R"({"type":"deliver","headers":{"X-Count":3}})",
       "json: cannot unmarshal number into field deliverPayload.headers of type string"},
      {R"({"type":"deliver","headers":["a"]})",
       "json: cannot unmarshal array into field deliverPayload.headers of type map[string]string"},
      {R"({"type":"deliver","transformed":"yes"})",
       "json: cannot unmarshal string into field deliverPayload.transformed of type bool"},
      {R"({"type":"deliver","body":{"a":1}})",
       "json: cannot unmarshal object into field deliverPayload.body of type string"},
      {R"({"body":true,"type":"deliver","delivery_id":12})",
       "json: cannot unmarshal number into field deliverPayload.delivery_id of type string"},
      {R"(["deliver"])", "json: cannot unmarshal array into value of type deliverPayload"},
  };
  for (const auto& c : cases) {
    auto p = parseDeliverPayload(c.raw);
    ASSERT_FALSE(p) << c.raw;
    EXPECT_EQ(p.error().message(), c.error);
  }
  // These fail as JSON before any field is read: empty text, a cut-off object, text after the end,
  // a lone surrogate escape and an invalid byte outside a string. An invalid byte inside a string
  // is accepted instead, as the next test shows.
  for (std::string_view raw : {"", "{", R"({"type":"deliver"} x)", "{\"a\":\"\\ud800\"}", "\xff{}"}) {
    auto p = parseDeliverPayload(raw);
    ASSERT_FALSE(p) << raw;
    EXPECT_TRUE(p.error().message().starts_with("invalid JSON: ")) << p.error().message();
  }
}

// Every text, header names included, is read leniently; the last of two
// equal keys wins; nesting far deeper than any message still reads.
TEST(Parsing, DeliverPayloadReadsLenientlyAndLikeGo) {
  // Each invalid byte is replaced separately. The cut-off sequence e2 82 before x therefore gives
  // two replacement characters, and the single c3 after a gives one.
  const std::string fffd = "\xEF\xBF\xBD";
  auto p = parseDeliverPayload("{\"type\":\"deliver\",\"method\":\"GET\",\"method\":\"PUT\","
                               "\"headers\":{\"X-\xff\":\"a\xc3\"},\"body\":\"b\xe2\x82x\","
                               "\"extra\":" + std::string(500, '[') + std::string(500, ']') + "}");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Method, "PUT");
  EXPECT_EQ(p->Headers, (std::map<std::string, std::string>{{"X-" + fffd, "a" + fffd}}));
  EXPECT_EQ(p->Body, "b" + fffd + fffd + "x");
  EXPECT_TRUE(parseDeliverPayload("null").has_value()) << "null leaves every field empty";
}

TEST(Parsing, ServerRecords) {
  // The parser hands the session key on as the Base64 text it received; decoding it is left to the
  // client.
  auto ok = parseAuthOKMessage(R"({"type":"auth_ok","daemon_id":"d-9","session_key":"c2Vzc2lvbg=="})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->DaemonID, "d-9");
  EXPECT_EQ(ok->SessionKey, "c2Vzc2lvbg==");

  // A missing session_key reads as empty and is not an error, which is how a server leaves a
  // session unsigned.
  auto noKey = parseAuthOKMessage(R"({"type":"auth_ok","daemon_id":"d-9"})");
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->SessionKey, "");

  auto err = parseErrorMessage(R"({"type":"error","code":"unauthorized","message":"bad token"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "unauthorized");
  EXPECT_EQ(err->Message, "bad token");

  auto ping = parsePingMessage(R"({"type":"ping","ping_id":"p-7","nonce":"n"})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->PingID, "p-7");
  // A ping_id given as a number is refused rather than converted to text.
  EXPECT_FALSE(parsePingMessage(R"({"type":"ping","ping_id":7})"));
}

}  // namespace
}  // namespace zv::wire
