// Webhook signatures through the real program: secrets set, listed and
// removed without ever being shown; replays and test deliveries signed so
// that a handler checking each scheme (with its tolerance) accepts them;
// `verify` explaining a delivery; and the check made on arrival by `listen`.
#include <chrono>
#include <thread>

#include "base/base64.h"
#include "integration/forwarding_fixture.h"
#include "signature/sign.h"
#include "signature/verify.h"
#include "support/history_seed.h"

namespace zv::test {
namespace {

using nlohmann::json;
namespace sig = zv::signature;

// Whole seconds since the Unix epoch, read afresh on each call. Signing and the handler's check
// both use it, so an age given to signedRecord is relative to the real clock at that moment.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One row drives both sides of a test: setSecret passes `flags` and `secret` to the program, while
// signedRecord and verifyingHandler use `config` and `secret` directly. The flags must therefore
// describe the same settings as the config, or a replay the program signs would be refused by the
// handler.
struct SchemeCase {
  std::string name;  // the scheme, and the endpoint's name "ep-<name>"
  sig::SchemeConfig config;
  std::string secret;
  std::vector<std::string> flags;  // what `secrets set` needs besides --scheme
};

// The key text is exactly 32 bytes, encoded after the whsec_ prefix. The secret has to be real
// base64: SetListRemoveKeepTheSecretPrivate shows `secrets set` refusing "whsec_not*base64" for
// this scheme.
const std::string standardSecret = "whsec_" + base64Encode("the-standard-key-of-32-bytes-ok!");

// The order matters: tests take stripe, github and standard as cases[0], [1] and [2], and the
// replay test expects stripe's outputs first. The number of rows matters too, since the list test
// expects 7 secrets, then 6 after a removal. Each call builds a new vector, so a test that keeps
// references must first hold the vector in a variable.
std::vector<SchemeCase> schemeCases() {
  return {
      {"stripe", {.scheme = sig::Scheme::stripe}, "whsec_stripeSecretNumber1", {}},
      {"github", {.scheme = sig::Scheme::github}, "gh-SecretNumber2", {}},
      {"standard", {.scheme = sig::Scheme::standard}, standardSecret, {}},
      {"slack", {.scheme = sig::Scheme::slack}, "slackSecretNumber4", {}},
      {"shopify", {.scheme = sig::Scheme::shopify}, "shopifySecretNumber5", {}},
      {"gitlab", {.scheme = sig::Scheme::gitlab}, "gitlabSecretNumber6", {}},
      {"hmac",
       {.scheme = sig::Scheme::hmac, .header = "X-Signature", .encoding = sig::Encoding::base64, .prefix = "sha256="},
       "hmacSecretNumber7",
       {"--header", "X-Signature", "--encoding", "base64", "--prefix", "sha256="}},
  };
}

// Assignment means that a header sent more than once keeps its last value.
sig::Headers headerMap(const HeaderPairs& pairs) {
  sig::Headers out;
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

// A handler that checks each scheme as its provider's libraries do,
// tolerance included: /hook/<scheme> answers 200 when the signature holds, 401 when not.
LocalAnswer verifyingHandler(const RecordedRequest& req) {
  for (const auto& c : schemeCases()) {
    if (req.path != "/hook/" + c.name) continue;
    // The check uses the current time, so a signature with a timestamp fails once it is older than
    // the scheme's tolerance, even when the secret and body are right.
    auto v = sig::verify(c.config, c.secret, headerMap(req.headers), req.body, unixNow());
    LocalAnswer a;
    a.status = v.outcome == sig::Outcome::verified ? 200 : 401;
    a.body = std::string(sig::outcomeName(v.outcome));
    return a;
  }
  return LocalAnswer{404, {}, "no such hook", {}};
}

// The delivery as the provider sent it `age` seconds ago.
history::Record signedRecord(const SchemeCase& c, const std::string& target, std::int64_t age,
                             const std::string& body = R"({"event":"order.paid","id":17})") {
  // sign() adds the signature headers to this map, which then becomes the recorded request's
  // headers.
  sig::Headers h{{"Content-Type", "application/json"}};
  // A fixed message ID set before signing lets the replay test check that re-signing keeps it.
  if (c.config.scheme == sig::Scheme::standard) h["Webhook-Id"] = "msg_kept0001";
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. Only
  // the signing time is moved back by `age`; the record's receivedAtMs is left as seedRecord made
  // it.
  EXPECT_TRUE(sig::sign(c.config, c.secret, h, body, unixNow() - age));
  auto r = seedRecord("dlv_" + c.name + "0000001", target, "/hook/" + c.name, body, h);
  // This must equal the name setSecret stores the secret under, as it is what ties the delivery to
  // its secret.
  r.endpointName = "ep-" + c.name;
  return r;
}

// The secret goes in on standard input with a newline after it, as `echo` would send it.
// Deliveries are signed and checked with c.secret alone, so the later tests pass only if the
// program drops that newline.
RunResult setSecret(const IsolatedHome& home, const SchemeCase& c) {
  std::vector<std::string> args{"secrets", "set", "ep-" + c.name, "--scheme", c.name, "--secret-stdin"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  return home.run(args, c.secret + "\n");
}

// Looks for every secret of the table in both output streams, not just the one in use. Secrets a
// test makes up itself are not covered and need their own check.
void expectNoSecret(const RunResult& r, const std::string& what) {
  for (const auto& c : schemeCases()) {
    EXPECT_EQ(r.out.find(c.secret), std::string::npos) << what << " shows the " << c.name << " secret: " << r.out;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << what << " shows the " << c.name << " secret: " << r.err;
  }
}

TEST(SecretsCommand, SetListRemoveKeepTheSecretPrivate) {
  IsolatedHome home;
  for (const auto& c : schemeCases()) {
    auto r = setSecret(home, c);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    expectNoSecret(r, "secrets set");
  }
  const std::string path = home.localAppData.file("zv/secrets.json");
  // The mode checks run only where files have permission bits: 0600 lets just the owner read and
  // write the file, and 0700 does the same for its directory.
  if (hasPermissionBits()) {
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(fileMode(home.localAppData.file("zv")), 0700u);
  }
  auto list = home.run({"secrets", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  expectNoSecret(list, "secrets list");
  // The match includes the spacing. Each expected column is its widest entry plus two spaces:
  // ep-standard has 11 characters, so ID starts after 13. A longer name in schemeCases can shift
  // these lines.
  EXPECT_NE(list.out.find("ENDPOINT     ID  SCHEME    SETTINGS\n"), std::string::npos) << list.out;
  // The ID is "-" because the secret was set without a login. The first sha256 is the default
  // hash, which no flag gave; the last one is the prefix passed with --prefix.
  EXPECT_NE(list.out.find("ep-hmac      -   hmac      X-Signature sha256 base64 prefix sha256=\n"), std::string::npos)
      << list.out;
  auto listJSON = home.run({"secrets", "list", "--json"});
  expectNoSecret(listJSON, "secrets list --json");
  ASSERT_EQ(json::parse(listJSON.out).size(), 7u);

  // `error` is the text right after "Error: " on standard error, and `usage` says whether the
  // usage help must be printed with it.
  struct Case {
    std::vector<std::string> args;
    std::string stdinData, error;
    bool usage;
  };
  // Only the missing --scheme brings up the usage help. Input of nothing but white space counts as
  // empty, and '*' is outside the base64 alphabet, which makes that secret invalid.
  const std::vector<Case> cases = {
      {{"secrets", "set", "ep-x", "--scheme", "stripe"}, "s", "--secret-stdin is required", false},
      {{"secrets", "set", "ep-x", "--secret-stdin"}, "s", "--scheme is required", true},
      {{"secrets", "set", "ep-x", "--scheme", "nope", "--secret-stdin"}, "s", "unknown scheme \"nope\"", false},
      {{"secrets", "set", "ep-x", "--scheme", "hmac", "--secret-stdin"}, "s", "--scheme hmac needs --header", false},
      {{"secrets", "set", "ep-x", "--scheme", "stripe", "--header", "X", "--secret-stdin"}, "s",
       "--header is only for --scheme hmac", false},
      {{"secrets", "set", "ep-x", "--scheme", "standard", "--secret-stdin"}, "whsec_not*base64", "invalid secret", false},
      {{"secrets", "set", "ep-x", "--scheme", "github", "--secret-stdin"}, "  \n", "read secret: standard input is empty", false},
      {{"secrets", "remove", "ep-none"}, "", "no secret for ep-none", false},
  };
  for (const auto& c : cases) {
    auto r = home.run(c.args, c.stdinData);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
    // Comparing with the flag checks both ways: help that is missing and help that should not be
    // there.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << r.err;
  }
  auto removed = home.run({"secrets", "remove", "ep-stripe"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  // 7 - 1 = 6 also proves that none of the refused `secrets set` commands above left an entry for
  // ep-x.
  EXPECT_EQ(json::parse(home.run({"secrets", "list", "--json"}).out).size(), 6u);
}

// Deliveries carry the endpoint's ID and name, not the slug a user types:
// logged in, `secrets set` looks the endpoint up in the account.
TEST(SecretsCommand, TheEndpointIsLookedUpInTheAccount) {
  IsolatedHome home;
  TestRelay relay;
  // Without a login the command still succeeds, storing the name as typed and only warning.
  auto signedOut = home.run({"secrets", "set", "stripe", "--scheme", "stripe", "--secret-stdin"}, "whsec_a");
  ASSERT_EQ(signedOut.exitCode, 0) << signedOut.err;
  EXPECT_NE(signedOut.err.find("warning: not logged in, so stripe was not looked up in the account"),
            std::string::npos)
      << signedOut.err;

  // From here on the program finds a login pointing at the relay, so the same command now resolves
  // the slug.
  storeLoginFor(relay, home.home.file(".config/zv/credentials.json"));
  relay.setEndpoints(R"([{"id":"ep_0a1b2c3d4e5f","name":"Stripe events","slug":"stripe","description":"",)"
                     R"("is_active":true,"signature_algo":"","rate_limit_per_sec":0,"created_at":""}])");
  auto set = home.run({"secrets", "set", "stripe", "--scheme", "stripe", "--secret-stdin"}, "whsec_a");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "Set the stripe secret of stripe (Stripe events, ep_0a1b2c3d4e5f); its deliveries are checked "
                     "on arrival\n");
  EXPECT_EQ(set.err, "");
  auto list = json::parse(home.run({"secrets", "list", "--json"}).out);
  // Two successful `secrets set` commands leave one entry: the one looked up in the account takes
  // the place of the one stored earlier under the bare slug.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["endpoint_id"], "ep_0a1b2c3d4e5f");
  EXPECT_EQ(list[0]["endpoint_name"], "Stripe events");
  // Once logged in, a slug the account lacks is an error, not a warning, so a typing mistake can't
  // store a secret that no delivery would use.
  auto unknown = home.run({"secrets", "set", "stirpe", "--scheme", "stripe", "--secret-stdin"}, "whsec_a");
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_TRUE(unknown.err.starts_with("Error: no endpoint stirpe in the account; 'zendrova endpoints list' shows"))
      << unknown.err;

  // A delivery that names the endpoint by its ID and display name is checked.
  LocalTarget local;
  history::Record r = seedRecord("dlv_byid0001", "http://127.0.0.1:" + std::to_string(local.port()), "/p", "{}");
  r.endpointName = "Stripe events";
  r.endpointID = "ep_0a1b2c3d4e5f";
  // This signature can't verify. The test looks only at the Scheme line, which shows that the
  // stored secret was found although the record never mentions the slug.
  r.requestHeaders = {{"Stripe-Signature", "t=1,v1=00"}};
  auto v = home.run({"verify", std::to_string(seedHistory(home, r))});
  EXPECT_NE(v.out.find("Scheme     stripe (the endpoint's stored secret)"), std::string::npos) << v.out;
}

TEST(ReplaySigning, EverySchemeIsAcceptedAnHourLaterAndEditedButNotWithItsOldHeaders) {
  IsolatedHome home;
  LocalTarget local(verifyingHandler);
  const std::string target = "http://127.0.0.1:" + std::to_string(local.port());
  TempDir files;
  const std::string edited = files.file("edited.json");
  // Both the number and the length of the body differ from what signedRecord signed, so a
  // signature over the old body no longer holds.
  writeWholeFile(edited, R"({"event":"order.paid","id":18,"edited":true})");
  std::vector<RunResult> outputs;
  for (const auto& c : schemeCases()) {
    SCOPED_TRACE(c.name);
    // An hour is 3600 s, well beyond stripe's tolerance of 300 s, so the recorded signature of a
    // timed scheme is stale from the start.
    const std::int64_t row = seedHistory(home, signedRecord(c, target, 3600));
    const std::string id = std::to_string(row);
    // Schemes without a timestamp have no tolerance, and their old signature over the unchanged
    // body stays valid for good. Hence the two expected exit codes below.
    const bool timed = sig::toleranceSeconds(c.config.scheme).has_value();
    // Without the secret, the old headers go out: a timed scheme's are refused.
    auto unsignedReplay = home.run({"replay", id});
    EXPECT_EQ(unsignedReplay.exitCode, timed ? 1 : 0) << unsignedReplay.out << unsignedReplay.err;
    EXPECT_EQ(unsignedReplay.err.find("warning: the recorded") != std::string::npos, timed) << unsignedReplay.err;

    // The secret is stored only after the first replay, which needs the program to have none for
    // this endpoint.
    ASSERT_EQ(setSecret(home, c).exitCode, 0);
    auto fresh = home.run({"replay", id});
    EXPECT_EQ(fresh.exitCode, 0) << fresh.out << fresh.err;
    EXPECT_NE(fresh.err.find("re-signed "), std::string::npos) << fresh.err;
    auto changed = home.run({"replay", id, "--body-file", edited});
    EXPECT_EQ(changed.exitCode, 0) << changed.out << changed.err;
    // An extra header must not disturb the signing.
    auto header = home.run({"replay", id, "-H", "X-Extra: 1"});
    EXPECT_EQ(header.exitCode, 0) << header.out << header.err;

    // --no-resign sends what was recorded: too old, or no longer over the body.
    auto keptOld = home.run({"replay", id, "--no-resign"});
    EXPECT_EQ(keptOld.exitCode, timed ? 1 : 0) << keptOld.out << keptOld.err;
    auto keptEdited = home.run({"replay", id, "--no-resign", "--body-file", edited});
    // GitLab's header carries the token itself and no digest of the body, so it still holds after
    // an edit. The others fail here: the timed ones on age and body, the untimed ones on the body
    // alone.
    EXPECT_EQ(keptEdited.exitCode, c.config.scheme == sig::Scheme::gitlab ? 0 : 1) << keptEdited.out;
    EXPECT_EQ(keptEdited.err.find("re-signed"), std::string::npos);
    // Six results are kept per scheme, in this order. With stripe first, outputs[1] below is
    // stripe's `fresh` replay.
    for (auto* r : {&unsignedReplay, &fresh, &changed, &header, &keptOld, &keptEdited}) outputs.push_back(*r);
  }
  // The line names the header and the fresh timestamp.
  const auto stripeLine = outputs[1].err;
  EXPECT_NE(stripeLine.find("re-signed Stripe-Signature (t="), std::string::npos) << stripeLine;
  // Standard Webhooks kept its message ID.
  for (const auto& req : local.requests()) {
    if (req.path == "/hook/standard") {
      EXPECT_EQ(req.header("Webhook-Id"), "msg_kept0001");
    }
  }
  for (const auto& r : outputs) expectNoSecret(r, "replay");
  for (auto args : std::vector<std::vector<std::string>>{{"history", "list"},
                                                         {"history", "list", "--json"},
                                                         {"history", "show", "1", "--json"}}) {
    expectNoSecret(home.run(args), args[1]);
  }
  // Recorded requests are where a leak is likeliest, because the GitLab header holds the secret in
  // plain form and not a value derived from it. Exit codes are ignored; only the printed text
  // counts.
  for (std::int64_t row = 1; row <= 45; ++row) {
    expectNoSecret(home.run({"history", "show", std::to_string(row)}), "history show");
    expectNoSecret(home.run({"history", "export", std::to_string(row), "--curl"}), "history export --curl");
  }
  expectNoSecret(home.run({"history", "export", "--jsonl"}), "history export --jsonl");
  const std::string har = files.file("all.har");
  // The HAR export goes to a file, which expectNoSecret can't see, so the file's text is searched
  // separately.
  ASSERT_EQ(home.run({"history", "export", "--har", har}).exitCode, 0);
  const std::string harText = readWholeFile(har);
  for (const auto& c : schemeCases()) EXPECT_EQ(harText.find(c.secret), std::string::npos) << c.name;
}

TEST(ReplaySigning, WithoutASecretOnlyAStaleTimestampWarns) {
  IsolatedHome home;
  LocalTarget local;
  const std::string target = "http://127.0.0.1:" + std::to_string(local.port());
  // The vector is kept in a variable because the references below point into it.
  auto cases = schemeCases();
  const auto& stripe = cases[0];
  const auto& github = cases[1];
  // 3720 s is the 62 minutes the warning must name, against a tolerance of 300 s, or 5 minutes.
  auto old = home.run({"replay", std::to_string(seedHistory(home, signedRecord(stripe, target, 3720)))});
  EXPECT_NE(old.err.find("warning: the recorded Stripe-Signature was signed 62 minutes ago, beyond stripe's "
                         "tolerance of 5 minutes"),
            std::string::npos)
      << old.err;
  // The suggested command must be ready to run, with the endpoint name taken from the record and
  // the scheme recognised from its header.
  EXPECT_NE(old.err.find("'zendrova secrets set ep-stripe --scheme stripe --secret-stdin'"), std::string::npos)
      << old.err;
  auto recent = home.run({"replay", std::to_string(seedHistory(home, signedRecord(stripe, target, 30)))});
  EXPECT_EQ(recent.err.find("warning"), std::string::npos) << recent.err;
  // A scheme without a timestamp never goes stale, however old the delivery.
  auto untimed = signedRecord(github, target, 0);
  // Moves the arrival back by one day, 86,400,000 ms. The signature has no timestamp, so only the
  // record's own age could wrongly set off the warning.
  untimed.receivedAtMs -= 86'400'000;
  auto gh = home.run({"replay", std::to_string(seedHistory(home, untimed))});
  EXPECT_EQ(gh.err.find("warning"), std::string::npos) << gh.err;
}

TEST(VerifyCommand, ExplainsEachVerdictAndItsLikelyCause) {
  IsolatedHome home;
  auto cases = schemeCases();
  const auto& stripe = cases[0];
  const auto& standard = cases[2];
  // No LocalTarget is started: the address is merely stored in the rows, and the test runs nothing
  // but `verify` on them.
  const std::string target = "http://127.0.0.1:9";
  // Stripe's is the only secret stored, so each row below is checked against it by carrying the
  // name ep-stripe.
  ASSERT_EQ(setSecret(home, stripe).exitCode, 0);
  auto row = [&](history::Record r) { return std::to_string(seedHistory(home, std::move(r))); };

  const std::string good = row(signedRecord(stripe, target, 10));
  // Only the secret differs in the copy. The record keeps the name ep-stripe, so it is checked
  // against the stored secret and gives a mismatch.
  SchemeCase otherSecret = stripe;
  otherSecret.secret = "whsec_someOtherSecret";
  const std::string wrong = row(signedRecord(otherSecret, target, 10));
  const std::string stale = row(signedRecord(stripe, target, 3600));
  auto unsignedRecord = seedRecord("dlv_nosig0001", target, "/hook/stripe", "{}");
  unsignedRecord.endpointName = "ep-stripe";
  const std::string missing = row(unsignedRecord);
  auto broken = signedRecord(stripe, target, 10);
  // Overwrites the valid header with one lacking the t= part, so parsing fails before any
  // signature is compared.
  broken.requestHeaders["Stripe-Signature"] = "v1=abc";
  const std::string malformed = row(broken);
  // A Standard Webhooks delivery of an endpoint whose secret was set as stripe's.
  SchemeCase confused = standard;
  auto standardDelivery = signedRecord(confused, target, 10);
  // Renaming the endpoint puts the stored stripe secret in charge of a delivery that has no
  // Stripe-Signature. The verdict is therefore missing, with a hint at the scheme its headers do
  // fit.
  standardDelivery.endpointName = "ep-stripe";
  const std::string wrongScheme = row(standardDelivery);

  // Each of `texts` must appear somewhere in standard output; their order is not checked.
  struct Case {
    std::string id;
    int exitCode;
    std::vector<std::string> texts;
  };
  // Only a verified delivery exits with 0. The stale row is 3600 s old, shown as 1h0m and as 60
  // minutes.
  const std::vector<Case> table = {
      {good, 0, {"Scheme     stripe (the endpoint's stored secret)", "Headers    Stripe-Signature", "Verdict    verified",
                 "tolerance 5m0s"}},
      {wrong, 1, {"Verdict    mismatch: Stripe-Signature does not match the secret of ep-stripe",
                  "the secret does not match any signature", "Computed   ", "Received   "}},
      {stale, 1, {"Verdict    stale", "1h0m", "the timestamp is 60 minutes old", "'zendrova replay'"}},
      {missing, 1, {"Verdict    missing", "the provider did not sign it"}},
      {malformed, 1, {"Verdict    malformed: Stripe-Signature is malformed: no t= timestamp"}},
      {wrongScheme, 1, {"Verdict    missing", "it looks signed with the standard scheme"}},
  };
  for (const auto& c : table) {
    auto r = home.run({"verify", c.id});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.id << r.out << r.err;
    for (const auto& t : c.texts) EXPECT_NE(r.out.find(t), std::string::npos) << "wanted " << t << " in\n" << r.out;
    expectNoSecret(r, "verify");
  }
  // The computed and received signatures show their first 12 characters only.
  auto j = json::parse(home.run({"verify", wrong, "--json"}).out);
  EXPECT_EQ(j["verdict"], "mismatch");
  // Twelve characters are enough to compare by eye without printing a whole valid signature.
  EXPECT_EQ(j["computed"].get<std::string>().size(), 12u);
  EXPECT_EQ(j["received"][0].get<std::string>().size(), 12u);
  EXPECT_EQ(j["headers_read"], json::array({"Stripe-Signature"}));
  EXPECT_EQ(j["tolerance_seconds"], 300);

  // A whsec_ secret set for stripe that is really a Standard Webhooks key.
  auto std = home.run({"verify", wrongScheme, "--scheme", "stripe", "--secret-stdin"}, standardSecret);
  // The key is right and the scheme wrong: the row was signed with standardSecret, so trying it as
  // a standard signature succeeds and gives the exact cause.
  EXPECT_EQ(std.exitCode, 1);
  EXPECT_NE(std.out.find("the secret verifies the delivery's Webhook-Signature as a standard signature"),
            std::string::npos)
      << std.out;
  // The same row and key verify once the scheme is right. The secret from standard input is used
  // in place of the one stored for ep-stripe.
  auto asStandard = home.run({"verify", wrongScheme, "--scheme", "standard", "--secret-stdin"}, standardSecret);
  EXPECT_EQ(asStandard.exitCode, 0) << asStandard.out;
  EXPECT_NE(asStandard.out.find("(the secret from standard input)"), std::string::npos);
  // This is a well-formed 32-byte key, but not the one that signed the row. It can't verify the
  // delivery, so the hint can rest only on the secret's form.
  auto hint = home.run({"verify", wrongScheme, "--scheme", "stripe", "--secret-stdin"},
                       "whsec_" + base64Encode("yet another key, of 32 bytes :-)"));
  EXPECT_NE(hint.out.find("whsec_ secret set for stripe that decodes as a Standard Webhooks key"), std::string::npos)
      << hint.out;

  // A secret read from standard input doesn't say which scheme it belongs to, so --scheme has to
  // come with it.
  auto usage = home.run({"verify", good, "--secret-stdin"}, "x");
  EXPECT_TRUE(usage.err.starts_with("Error: --secret-stdin needs --scheme")) << usage.err;
  auto nothing = seedRecord("dlv_plain0001", target, "/p", "{}");
  // With neither a stored secret nor a signature header to recognise, there is nothing to take a
  // scheme from, and the command ends in an error instead of a verdict.
  nothing.endpointName = "ep-none";
  auto none = home.run({"verify", row(nothing)});
  EXPECT_TRUE(none.err.starts_with("Error: no secret for ep-none and no known signature header")) << none.err;
}

TEST(SendCommand, SignedTestDeliveryIsAcceptedAndRecordedAsSentLocally) {
  IsolatedHome home;
  LocalTarget local(verifyingHandler);
  const std::string target = "http://127.0.0.1:" + std::to_string(local.port());
  for (const auto& c : schemeCases()) {
    SCOPED_TRACE(c.name);
    // No secret is stored yet, so the request goes out unsigned. The handler's 401 proves that the
    // later success comes from the signature.
    auto before = home.run({"send", "ep-" + c.name, "--to", target, "--path", "/hook/" + c.name, "--data", "{}"});
    EXPECT_EQ(before.exitCode, 1);
    EXPECT_TRUE(before.err.starts_with("Error: send answered with status 401")) << before.err;
    ASSERT_EQ(setSecret(home, c).exitCode, 0);
    auto sent = home.run({"send", "ep-" + c.name, "--to", target, "--path", "/hook/" + c.name, "--data",
                          R"({"test":true})", "-H", "X-Test: yes"});
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    EXPECT_NE(sent.err.find("signed "), std::string::npos) << sent.err;
    expectNoSecret(sent, "send");
  }
  // The single row asked for must be the newest, the signed hmac delivery. An older row could be
  // one of the unsigned attempts, whose verdict would not be verified.
  auto rows = json::parse(home.run({"history", "list", "--json", "-n", "1"}).out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["origin"], "sent");
  EXPECT_EQ(rows[0]["signature"]["verdict"], "verified");
  auto list = home.run({"history", "list"});
  EXPECT_NE(list.out.find("(sent locally)"), std::string::npos) << list.out;
  auto bad = home.run({"send", "ep-stripe", "--data", "a", "--body-file", "x"});
  EXPECT_TRUE(bad.err.starts_with("Error: give --body-file or --data, not both")) << bad.err;
}

class ArrivalCheckTest : public ForwardingTest {
 protected:
  // Signs with the current time, so the timestamp is within tolerance and the verdict depends only
  // on which secret was used.
  std::map<std::string, std::string> stripeHeaders(const std::string& secret, const std::string& body) {
    sig::Headers h{{"Content-Type", "application/json"}};
    EXPECT_TRUE(sig::sign({.scheme = sig::Scheme::stripe}, secret, h, body, unixNow()));
    return h;
  }
};

TEST_F(ArrivalCheckTest, FailedChecksAddALineAndEveryVerdictIsRecorded) {
  const std::string secret = "whsec_arrivalSecret";
  // Set before storeLogin, so no account lookup takes place and the secret is stored under the
  // name "stripe" as typed.
  ASSERT_EQ(home.run({"secrets", "set", "stripe", "--scheme", "stripe", "--secret-stdin"}, secret).exitCode, 0);
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port())});
  auto p = peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(child->waitForOut("Connecting to", 5s));
  const std::string body = R"({"id":"evt_1"})";
  auto answers = deliverAll(*p, {deliverMessage("dlv_good0001", "POST", "/good", body, stripeHeaders(secret, body))});
  // An endpoint without a secret: recognised, not checked, nothing printed.
  auto other = deliverMessage("dlv_othr0001", "POST", "/other", body, stripeHeaders("whsec_x", body));
  // Another name and ID take the delivery away from the stored secret, while its Stripe-Signature
  // still reveals the scheme.
  other["endpoint_name"] = "other";
  other["endpoint_id"] = "ep_2";
  answers = deliverAll(*p, {other});
  // Three separate calls fix the order of arrival, which the row checks below depend on. The
  // result covers the earlier deliveries as well, hence three answers.
  answers = deliverAll(*p, {deliverMessage("dlv_bad00001", "POST", "/orders", body, stripeHeaders("whsec_other", body))});
  // Forwarded whatever the verdict: the handler decides.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(local.requestCount(), 3u);
  // The output and the rows are read only after both waits, as the child process writes them in
  // its own time.
  ASSERT_TRUE(child->waitForOut("[signature]", 5s));
  json rows = waitForRows(3);
  const std::string out = child->out();
  const std::string line = "\x1b[31m[signature]\x1b[0m POST /orders: Stripe-Signature does not match the secret of stripe\n";
  const auto received = out.find("[received]\x1b[0m POST /orders");
  ASSERT_NE(received, std::string::npos) << out;
  // Searching from the received line's position makes the order part of the check: the signature
  // line must follow it.
  EXPECT_NE(out.find(line, received), std::string::npos) << out;
  EXPECT_EQ(out.find("[signature]\x1b[0m POST /good"), std::string::npos) << out;
  EXPECT_EQ(out.find("[signature]\x1b[0m POST /other"), std::string::npos) << out;
  // This secret is not in schemeCases, so expectNoSecret would not look for it.
  EXPECT_EQ(out.find(secret), std::string::npos);
  ASSERT_EQ(rows.size(), 3u);
  // Rows come newest first: rows[0] is dlv_bad00001, delivered last, and rows[2] is dlv_good0001.
  EXPECT_EQ(rows[0]["signature"]["verdict"], "mismatch");
  EXPECT_EQ(rows[1]["signature"]["verdict"], "not_checked");
  EXPECT_EQ(rows[1]["signature"]["message"], "not checked: no secret for other");
  EXPECT_EQ(rows[2]["signature"]["verdict"], "verified");
  auto list = runZv({"history", "list"});
  // The spaces around "bad" tie the match to a column of its own, so the ID dlv_bad00001 can't
  // satisfy it.
  EXPECT_NE(list.out.find("  bad  "), std::string::npos) << list.out;
  auto show = runZv({"history", "show", "dlv_bad00001"});
  EXPECT_NE(show.out.find("--- signature\nmismatch (stripe): Stripe-Signature does not match the secret of stripe\n"),
            std::string::npos)
      << show.out;
}

TEST_F(ArrivalCheckTest, JSONLinesCarryEveryVerdict) {
  storeLogin();
  auto child = listenWith({"--forward-to", localURL(local.port()), "--json"});
  auto p = peer();
  ASSERT_TRUE(p);
  const std::string body = "{}";
  // No secret is set in this test, so the check can't be made. In plain output such a delivery
  // prints no signature line; with --json it must.
  auto answers = deliverAll(*p, {deliverMessage("dlv_unset001", "POST", "/x", body, stripeHeaders("whsec_s", body))});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(child->waitForOut("\"kind\":\"delivered\"", 5s));
  json signatureLine;
  // Positions are stored plus one, so that 0 means "not seen": a line at offset 0 is kept as 1.
  std::size_t received = 0, signature = 0;
  const std::string out = child->out();
  // Takes only lines that end in a newline, so one still being written by the child is left out.
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    // With exceptions turned off, text that isn't JSON gives a discarded value, which is not an
    // object and is skipped on the next line.
    auto j = json::parse(out.substr(at, end - at), nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("kind", "") == "received") received = at + 1;
    if (j.value("kind", "") == "signature") {
      signatureLine = j;
      signature = at + 1;
    }
  }
  EXPECT_GT(signature, received) << out;  // after its delivery's received line
  EXPECT_EQ(signatureLine["path"], "/x");
  EXPECT_EQ(signatureLine["signature"]["verdict"], "not_checked");
  // The scheme is named even without a secret, because it is recognised from the header.
  EXPECT_EQ(signatureLine["signature"]["scheme"], "stripe");
  EXPECT_EQ(signatureLine["signature"]["message"], "not checked: no secret for stripe");
}

}  // namespace
}  // namespace zv::test
