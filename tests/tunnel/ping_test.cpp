/*
 * Calls handlePing with a recording sender and a recording emitter, then compares the frame it
 * wrote and the event it emitted. With a session key the ping has to verify before it is answered,
 * and the answer is signed; with an empty key neither step takes place. The sender finishes each
 * write inline, so both recordings can be read straight after the call.
 */
#include "tunnel/ping.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "wire/protocol.h"
#include "wire/signing.h"

namespace zv::tunnel {
namespace {

class RecordingSender : public MessageSender {
 public:
  // Runs done before returning, so no test has to wait for a write to finish. The frame is
  // recorded even when failWith makes the write fail.
  void sendAsync(std::string framed, std::function<void(Result<void>)> done) override {
    sent.push_back(std::move(framed));
    done(failWith ? Result<void>(fail(*failWith)) : Result<void>());
  }
  std::vector<std::string> sent;
  std::optional<std::string> failWith;
};

class RecordingEmitter : public Emitter {
 public:
  void Emit(const Event& e) override {
    std::lock_guard lock(mu_);
    events.push_back(e);
  }
  std::vector<Event> events;

 private:
  std::mutex mu_;
};

const std::string key = "k3y-bytes";
const std::string id36 = "0f8c2d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

// Signing comes before framing so that the frame carries the signature fields. Another signingKey
// gives a well-formed ping that does not verify under key.
std::string signedPing(std::string_view id, std::string_view signingKey = key) {
  wire::keyValueMessage m{{"type", "ping"}, {"ping_id", id}};
  EXPECT_TRUE(wire::signMessage(m, signingKey));
  return wire::frameMessage(m);
}

class HandlePing : public ::testing::Test {
 protected:
  RecordingSender conn;
  RecordingEmitter emitter;
};

TEST_F(HandlePing, SignedPingIsAnsweredWithWholeIdAndShortEvent) {
  handlePing(conn, signedPing(id36), key, emitter);

  ASSERT_EQ(conn.sent.size(), 1u);
  const std::string& wire = conn.sent[0];
  ASSERT_TRUE(wire.ends_with("}\n"));
  // find returns the first newline, so finding it at the last index proves there is no other.
  EXPECT_EQ(wire.find('\n'), wire.size() - 1) << "one compact line";
  EXPECT_TRUE(wire::verifyIncomingMessage(wire, key)) << "the answer is signed";

  auto doc = parseJSON(wire);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;  // in wire order
  // ordered_json keeps members in the order they were read, so the comparison covers their order
  // on the wire.
  ordered_json inOrder = ordered_json::parse(wire);
  for (const auto& [k, v] : inOrder.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nonce", "ping_id", "sig", "system_info", "ts", "type"}));
  EXPECT_EQ((*doc)["type"], "ping_resp");
  EXPECT_EQ((*doc)["ping_id"], id36);
  auto info = wire::decodeSystemInfo((*doc)["system_info"]);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->PID, ::getpid());

  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].Kind, kinds::ping);
  // The event carries the first 8 characters of the id, the answer all 36; a shorter id such as
  // "abcde" is shown whole.
  EXPECT_EQ(emitter.events[0].Message, "0f8c2d4e");
}

TEST_F(HandlePing, WithoutSessionKeyNothingIsCheckedOrSigned) {
  handlePing(conn, R"({"type":"ping","ping_id":"abcde"})", "", emitter);
  ASSERT_EQ(conn.sent.size(), 1u);
  auto doc = parseJSON(conn.sent[0]);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("sig"));
  EXPECT_FALSE(doc->contains("nonce"));
  EXPECT_FALSE(doc->contains("ts"));
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].Message, "abcde");
}

TEST_F(HandlePing, RejectedSignatureGivesSecurityEventAndNoAnswer) {
  // One ping is signed with the wrong key, the other not at all; both must end the same way.
  const std::string bad[] = {
      signedPing(id36, "another key"),
      R"({"type":"ping","ping_id":"p-1"})",
  };
  for (const auto& raw : bad) {
    conn.sent.clear();
    emitter.events.clear();
    handlePing(conn, raw, key, emitter);
    EXPECT_TRUE(conn.sent.empty()) << raw;
    ASSERT_EQ(emitter.events.size(), 1u) << raw;
    EXPECT_EQ(emitter.events[0].Kind, kinds::security);
    EXPECT_EQ(emitter.events[0].Message, "rejected ping with invalid signature");
  }
}

TEST_F(HandlePing, PingsWithoutUsableIdAreIgnoredSilently) {
  const std::string ignored[] = {
      R"({"type":"ping"})",
      R"({"type":"ping","ping_id":""})",
      R"({"type":"ping","ping_id":42})",
      "garbage",
  };
  for (const auto& raw : ignored) {
    handlePing(conn, raw, "", emitter);
    EXPECT_TRUE(conn.sent.empty()) << raw;
    EXPECT_TRUE(emitter.events.empty()) << raw;
  }
  // Correctly signed, so only the empty id can be the reason for dropping it.
  handlePing(conn, signedPing(""), key, emitter);
  EXPECT_TRUE(conn.sent.empty());
  EXPECT_TRUE(emitter.events.empty());
}

TEST_F(HandlePing, FailedWriteGivesErrorEvent) {
  conn.failWith = "websocket: close sent";
  handlePing(conn, R"({"type":"ping","ping_id":"p-9"})", "", emitter);
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].Kind, kinds::error);
  EXPECT_EQ(emitter.events[0].Message, "failed to send ping response: websocket: close sent");
}

}  // namespace
}  // namespace zv::tunnel
