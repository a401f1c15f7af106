// The inspector API's signature fields: the verdict of each delivery, the
// replay's re-sign choice (on unless turned off) and what the replay did.
#include <gtest/gtest.h>

#include "inspect/record_json.h"
#include "inspect/replay_request.h"

namespace zv::inspect {
namespace {

TEST(SignatureJSON, VerdictIsAMemberOrNull) {
  DeliveryRecord r;
  EXPECT_TRUE(summaryJSON(r)["signature"].is_null());
  r.signature = {"stale", "standard", "Webhook-Signature matches, but its timestamp is 1h0m0s old (tolerance 5m0s)"};
  auto j = detailJSON(r);
  EXPECT_EQ(j["signature"]["verdict"], "stale");
  EXPECT_EQ(j["signature"]["scheme"], "standard");
  EXPECT_FALSE(j.contains("resigned"));
  r.resigned = "re-signed Webhook-Signature (t=1767362400)";
  EXPECT_EQ(detailJSON(r)["resigned"], "re-signed Webhook-Signature (t=1767362400)");
}

TEST(SignatureJSON, ReplayResignsUnlessTurnedOff) {
  EXPECT_TRUE(parseReplayRequest("")->resign);
  EXPECT_TRUE(parseReplayRequest(R"({"method":"PUT"})")->resign);
  EXPECT_FALSE(parseReplayRequest(R"({"resign":false})")->resign);
  EXPECT_TRUE(parseReplayRequest(R"({"resign":true})")->resign);
  auto wrong = parseReplayRequest(R"({"resign":"no"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "resign must be true or false");
}

}  // namespace
}  // namespace zv::inspect
