// The check on arrival: which deliveries get a verdict, the `signature`
// event that follows `received`, and the verdict the history takes once.
#include "daemon/arrival_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/platform/platform.h"
#include "signature/sign.h"
#include "support/run_binary.h"

namespace zv::daemon {
namespace {

// Keeps the events for the test to look at. The tests read the vector without the lock, as the
// events are expected to be there once the call into the checker has returned.
class Collect : public tunnel::Emitter {
 public:
  void Emit(const tunnel::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<tunnel::Event> events;
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ArrivalCheck, VerdictsGoToTheConsoleAndToTheHistoryOnce) {
  test::TempDir dir;
  const std::string path = signature::secretsPath(dir.path());
  signature::Secrets s;
  s.set({"payments", {.scheme = signature::Scheme::github}, "gh-secret"});
  // Saved before the watch first reads the file; a later change could go unseen for up to two
  // seconds.
  ASSERT_TRUE(signature::saveSecrets(path, s));
  SecretsWatch watch(path);
  Collect console;
  // Declared after the watch and the console it is given, so it is destroyed before them.
  SignatureChecker checker(watch, console);

  const std::string body = R"({"action":"opened"})";
  std::map<std::string, std::string> good{{"Content-Type", "application/json"}};
  // sign adds the signature header to the map it is handed, so good holds a valid signature from
  // here on.
  ASSERT_TRUE(signature::sign({.scheme = signature::Scheme::github}, "gh-secret", good, body, unixNow()));
  std::map<std::string, std::string> bad = good;
  // Well formed but wrong: 64 hex digits are the length of a SHA-256, so the verdict is a mismatch
  // rather than a complaint about the header's form.
  bad["X-Hub-Signature-256"] = "sha256=" + std::string(64, '0');
  const std::map<std::string, std::string> plain{{"Content-Type", "text/plain"}};
  // The id ep_9 is the same for all four; the secret is looked up by the endpoint's name.
  auto arrive = [&](std::string_view id, std::string_view endpoint, const std::map<std::string, std::string>& h) {
    checker.deliveryReceived(tunnel::ReceivedDelivery{id, "evt", "ep_9", endpoint, "", false, "POST", "/gh", h, body,
                                                      "http://127.0.0.1:1", "", 0});
  };
  arrive("dlv_good", "payments", good);
  arrive("dlv_bad", "payments", bad);
  // Carries a signature, but "other" has no secret. That still gives an event, saying that it was
  // not checked.
  arrive("dlv_unset", "other", good);
  arrive("dlv_plain", "other", plain);  // no known scheme, no secret: nothing

  // Four arrivals give three events. The assertion also guards the indexing below.
  ASSERT_EQ(console.events.size(), 3u);
  EXPECT_EQ(console.events[0].Signature->Verdict, "verified");
  EXPECT_FALSE(console.events[0].Signature->failed());
  EXPECT_EQ(console.events[1].Kind, tunnel::kinds::signature);
  EXPECT_TRUE(console.events[1].Signature->failed());
  EXPECT_EQ(console.events[1].Message, "X-Hub-Signature-256 does not match the secret of payments");
  EXPECT_EQ(console.events[1].Path, "/gh");
  EXPECT_EQ(console.events[2].Message, "not checked: no secret for other");

  auto taken = checker.take("dlv_bad");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->verdict, "mismatch");
  EXPECT_EQ(taken->scheme, "github");
  // Taking a verdict removes it, so the history cannot store it twice. dlv_plain never had one,
  // and the answer is empty in the same way.
  EXPECT_FALSE(checker.take("dlv_bad"));
  EXPECT_FALSE(checker.take("dlv_plain"));
}

// A large body would hold up its forwarding while its HMAC is computed: it
// is checked once the delivery has been answered, on the same exact bytes.
TEST(ArrivalCheck, ALargeBodyIsCheckedWhenTheDeliveryEnds) {
  test::TempDir dir;
  const std::string path = signature::secretsPath(dir.path());
  signature::Secrets s;
  s.set({"payments", {.scheme = signature::Scheme::shopify}, "shp-secret"});
  ASSERT_TRUE(signature::saveSecrets(path, s));
  SecretsWatch watch(path);
  Collect console;
  SignatureChecker checker(watch, console);
  // One byte over the limit is enough to put the check off until the end.
  const std::string body(SignatureChecker::checkOnArrivalBytes + 1, 'x');
  // Shared because the last event holds its headers by shared pointer. The arrival and the end
  // thus see the same signed map.
  auto headers = std::make_shared<std::map<std::string, std::string>>();
  ASSERT_TRUE(signature::sign({.scheme = signature::Scheme::shopify}, "shp-secret", *headers, body, unixNow()));
  checker.deliveryReceived(tunnel::ReceivedDelivery{"dlv_big", "evt", "ep_9", "payments", "", false, "POST", "/big",
                                                    *headers, body, "http://127.0.0.1:1", "", 0});
  // At this point there is neither an event nor a verdict to take.
  EXPECT_TRUE(console.events.empty());
  EXPECT_FALSE(checker.take("dlv_big"));
  tunnel::Event last;
  last.Kind = tunnel::kinds::delivered;
  last.Method = "POST";
  last.Path = "/big";
  last.EndpointName = "payments";
  // At the end the headers come with the last event and the body with the forwarded request. Both
  // must be what was signed, or the HMAC would differ.
  last.Headers = headers;
  forward::ForwardResult result;
  result.request.body = body;
  tunnel::FinishedDelivery finished{last, "dlv_big", "", 0, result};
  checker.deliveryFinished(finished);
  ASSERT_EQ(console.events.size(), 1u);
  EXPECT_EQ(console.events[0].Signature->Verdict, "verified");
  EXPECT_EQ(console.events[0].Path, "/big");
  EXPECT_EQ(checker.take("dlv_big")->verdict, "verified");
  // Checked once: its end again (or a small delivery's end) adds nothing.
  checker.deliveryFinished(finished);
  // Still one, although take has already removed the verdict: having been checked is not forgotten
  // along with it.
  EXPECT_EQ(console.events.size(), 1u);
}

TEST(ArrivalCheck, TheSecretsFileIsReadAgainWhenItChanges) {
  test::TempDir dir;
  const std::string path = signature::secretsPath(dir.path());
  std::vector<std::string> notices;
  SecretsWatch watch(path, [&](const std::string& line) { notices.push_back(line); });
  // A missing file gives an empty set, not null, and no notice: the single notice counted at the
  // end belongs to the broken file.
  EXPECT_TRUE(watch.current()->entries.empty());  // no file yet
  signature::Secrets s;
  s.set({"payments", {.scheme = signature::Scheme::slack}, "very-secret-value"});
  ASSERT_TRUE(signature::saveSecrets(path, s));
  // Read again at most every two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(watch.current()->entries.size(), 1u);
  // Valid JSON with an unknown scheme. It is refused as a whole, and it holds the secret so that
  // the last check can prove the notice does not repeat it.
  ASSERT_TRUE(platform::writeFile(path, R"({"endpoints":[{"endpoint":"x","scheme":"?","secret":"very-secret-value"}]})",
                                  0600));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(watch.current()->entries.size(), 1u);  // the last good set stays
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].find("very-secret-value"), std::string::npos) << notices[0];
}

}  // namespace
}  // namespace zv::daemon
