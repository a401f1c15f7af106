/*
 * Checks how tunnel messages are signed with HMAC-SHA256 and how incoming signatures are verified.
 * The HMAC itself is compared with the openssl command and with a fixed digest; the signing and
 * verifying tests then build on computeHMAC to produce or recompute signatures. Where exact bytes
 * or exact time limits matter, the tests pass in a fixed time and, for signing, a counting random
 * source. The others use the real clock and real randomness and check only form and range.
 */
#include "wire/signing.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::wire {
namespace {

const std::string key = "session-key-0123";

std::int64_t unixNow() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// A random source that yields 00 01 02 ... so the nonce is predictable.
bool countingRandom(std::span<std::uint8_t> out) {
  // Signing asks for 16 bytes, so the nonce in hex is always 000102030405060708090a0b0c0d0e0f.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return true;
}

// Also true for an empty string, so callers check the length separately.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// HMAC-SHA256 as the openssl command computes it, for a binary key.
std::optional<std::string> opensslHMAC(std::string_view keyBytes, std::string_view data) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) return std::nullopt;
  // The process ID in the name keeps test processes running at the same time from overwriting each
  // other's input.
  auto file = std::filesystem::temp_directory_path() / fmt::format("zv-hmac-{}.bin", ::getpid());
  // The temporary stream is closed at the end of this statement, so the data is on disk before the
  // command reads it. Binary mode keeps newlines unchanged.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string hexKey;
  // The key goes over as hex because it may hold zero bytes, which a command line cannot carry.
  // The loop variable is unsigned so that 0xff prints as ff and not as a negative number.
  for (unsigned char c : keyBytes) hexKey += fmt::format("{:02x}", c);
  std::string cmd = fmt::format("openssl dgst -sha256 -mac HMAC -macopt hexkey:{} {}", hexKey, file.string());
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // pclose has waited for the command to end, so nothing is reading the file any more.
  std::filesystem::remove(file);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("= ([0-9a-f]{64})"))) return std::nullopt;
  return m[1].str();
}

TEST(ComputeHMAC, MatchesTheOpensslCommand) {
  struct Case {
    std::string key;
    std::string type;
    std::string nonce;
    std::int64_t ts;
    std::string data;  // what the HMAC must cover
  };
  // The HMAC covers type, nonce and decimal timestamp joined without separators, so "deliver", "n"
  // and -42 give "delivern-42". The second key needs its explicit length because it starts with a
  // zero byte, where a plain C string would end.
  const Case cases[] = {
      {key, "heartbeat", "000102030405060708090a0b0c0d0e0f", 1700000000,
       "heartbeat000102030405060708090a0b0c0d0e0f1700000000"},
      {std::string("\x00\xff\x10 binary\n", 10), "deliver", "n", -42, "delivern-42"},
      {"k", "", "", 0, "0"},
  };
  for (const auto& c : cases) {
    auto want = opensslHMAC(c.key, c.data);
    if (!want) GTEST_SKIP() << "openssl command not available";
    EXPECT_EQ(computeHMAC(c.key, c.type, c.nonce, c.ts), *want) << c.data;
  }
}

// Needs no openssl command, so it still checks the HMAC when the test above is skipped. The same
// inputs and digest appear again in SignedPingRespIsByteExact.
TEST(ComputeHMAC, KnownValue) {
  EXPECT_EQ(computeHMAC(key, "ping_resp", "000102030405060708090a0b0c0d0e0f", 1700000000),
            "27958ab6d51331bfa09104fa39fcf5a8f2e9940539cb706e3feb18f8713805fb");
}

TEST(SessionKeyFingerprint, FirstFourDigestBytes) {
  // SHA-256("abc") = ba7816bf 8f01cfea ...
  EXPECT_EQ(sessionKeyFingerprint("abc"), "ba7816bf");
}

TEST(SignMessage, EmptyKeyLeavesMessageAsBuilt) {
  auto m = heartbeatMessage();
  ASSERT_TRUE(signMessage(m, ""));
  EXPECT_EQ(frameMessage(m), "{\"type\":\"heartbeat\"}\n");
}

TEST(SignMessage, SignedHeartbeatLayout) {
  // The clock is read before and after signing because the exact second cannot be foreseen; ts
  // must lie between the two readings, ends included.
  auto before = unixNow();
  auto m = heartbeatMessage();
  ASSERT_TRUE(signMessage(m, key));
  auto after = unixNow();

  std::string wire = frameMessage(m);
  std::smatch g;
  // regex_match has to cover the whole text, so this also fixes the key order, the absence of
  // other keys and the final newline.
  ASSERT_TRUE(std::regex_match(wire, g, std::regex(R"re(\{"nonce":"([^"]*)","sig":"([^"]*)","ts":(\d+),"type":"heartbeat"\}\n)re")))
      << wire;
  std::string nonce = g[1], sig = g[2];
  std::int64_t ts = std::stoll(g[3]);
  // 16 random bytes make 32 hex digits, and the 32-byte digest makes 64.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(isLowerHex(nonce));
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(isLowerHex(sig));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(g[3].str().size(), 10u);
  // Recomputes the signature from the nonce and ts found in the text, which proves that the values
  // sent are the ones that were signed.
  EXPECT_EQ(sig, computeHMAC(key, "heartbeat", nonce, ts));

  auto again = heartbeatMessage();
  ASSERT_TRUE(signMessage(again, key));
  EXPECT_NE(again.at("nonce"), m.at("nonce")) << "every message gets a fresh nonce";
}

TEST(SignMessage, SignedPingRespIsByteExact) {
  SystemInfo info;
  info.Hostname = "h";
  info.OS = "windows";
  info.Arch = "amd64";
  info.CPUCount = 2;
  info.ToolchainVersion = "gcc 12.2.0";
  info.PID = 9;
  info.Username = "u";
  auto m = pingRespMessage("p-1", info);
  // With time and randomness both fixed, the whole signed message can be compared byte for byte.
  ASSERT_TRUE(signMessageWith(m, key, 1700000000, countingRandom));
  EXPECT_EQ(frameMessage(m),
            R"({"nonce":"000102030405060708090a0b0c0d0e0f","ping_id":"p-1",)"
            R"("sig":"27958ab6d51331bfa09104fa39fcf5a8f2e9940539cb706e3feb18f8713805fb",)"
            R"("system_info":{"hostname":"h","os":"windows","arch":"amd64","cpu_count":2,"total_memory_mb":0,)"
            R"("go_version":"gcc 12.2.0","pid":9,"ip_addresses":null,"uptime_sec":0,"in_container":false,)"
            R"("username":"u"},"ts":1700000000,"type":"ping_resp"})"
            "\n");
}

// Old envelope values are overwritten, and ts turns from text into a number. The type 5 is not
// text, so the signature is computed as if the type were empty.
TEST(SignMessage, ReplacesEnvelopeAndTreatsNonTextTypeAsEmpty) {
  keyValueMessage m{{"type", 5}, {"nonce", "old"}, {"ts", "old"}, {"sig", "old"}};
  ASSERT_TRUE(signMessageWith(m, key, 100, countingRandom));
  EXPECT_EQ(m.at("nonce"), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(m.at("ts"), 100);
  EXPECT_EQ(m.at("sig"), computeHMAC(key, "", "000102030405060708090a0b0c0d0e0f", 100));
}

// The error must be returned before the message is touched, so no nonce or ts is left behind
// without a signature.
TEST(SignMessage, FailingRandomSourceSignsNothing) {
  auto m = heartbeatMessage();
  auto r = signMessageWith(m, key, 100, [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(frameMessage(m), "{\"type\":\"heartbeat\"}\n");
}

// Builds a message whose signature matches its own type and ts, so that a test can vary the time
// or the key alone. The doubled braces are fmt's way of writing literal ones.
std::string signedRaw(std::string_view type, std::int64_t ts, std::string_view sigKey = key) {
  std::string nonce = "abcdef";
  return fmt::format(R"({{"type":"{}","nonce":"{}","ts":{},"sig":"{}","delivery_id":"x"}})", type, nonce, ts,
                     computeHMAC(sigKey, type, nonce, ts));
}

TEST(VerifyIncomingMessage, Cases) {
  // The time is passed to the verifier, which makes the window's edges exact: 60 seconds either
  // way is accepted and 61 is not.
  const std::int64_t now = 1700000000;
  std::string goodSig = computeHMAC(key, "deliver", "abcdef", now);
  std::string upperSig = goodSig;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upperSig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
  };
  // The changed type and nonce rows reuse the signature made for the original values, so they fail
  // on the HMAC alone. A ts of 1700000000.0 is refused although its value is equal. The smallest
  // int64 is there because plainly subtracting it from now would overflow, and
  // 18446744073709551615 does not fit int64 at all.
  const Case cases[] = {
      {"valid", signedRaw("deliver", now), true},
      {"60s old", signedRaw("deliver", now - 60), true},
      {"60s ahead", signedRaw("deliver", now + 60), true},
      {"61s old", signedRaw("deliver", now - 61), false},
      {"61s ahead", signedRaw("deliver", now + 61), false},
      {"other key", signedRaw("deliver", now, "other-key"), false},
      {"missing sig", fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":{}}})", now), false},
      {"empty sig", fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":{},"sig":""}})", now), false},
      {"ts as string",
       fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":"{}","sig":"{}"}})", now, goodSig), false},
      {"ts as fraction",
       fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":{}.0,"sig":"{}"}})", now, goodSig), false},
      {"upper-case sig",
       fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":{},"sig":"{}"}})", now, upperSig), false},
      {"type changed", fmt::format(R"({{"type":"ping","nonce":"abcdef","ts":{},"sig":"{}"}})", now, goodSig), false},
      {"nonce changed",
       fmt::format(R"({{"type":"deliver","nonce":"abcdeg","ts":{},"sig":"{}"}})", now, goodSig), false},
      {"short sig", fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":{},"sig":"{}"}})", now,
                                goodSig.substr(0, 63)),
       false},
      {"sig as number", fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":{},"sig":1}})", now), false},
      {"not JSON", "deliver", false},
      {"array", "[1]", false},
      {"extreme ts", fmt::format(R"({{"type":"deliver","nonce":"abcdef","ts":{},"sig":"{}"}})",
                                 std::numeric_limits<std::int64_t>::min(), goodSig),
       false},
      {"ts beyond int64", R"({"type":"deliver","nonce":"abcdef","ts":18446744073709551615,"sig":"aa"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyIncomingMessageAt(c.raw, key, now), c.ok) << c.name;
}

// Signs and verifies with the real clock, so both calls must fall within the 60-second window. The
// framed text is passed with its final newline, which the verifier has to tolerate.
TEST(VerifyIncomingMessage, AcceptsWhatSignMessageProduced) {
  keyValueMessage m{{"type", "ping"}, {"ping_id", "p"}};
  ASSERT_TRUE(signMessage(m, key));
  EXPECT_TRUE(verifyIncomingMessage(frameMessage(m), key));
  EXPECT_FALSE(verifyIncomingMessage(frameMessage(m), "another key"));
}

}  // namespace
}  // namespace zv::wire
