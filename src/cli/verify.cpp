/*
 * Checks the signature of a recorded delivery again and explains the outcome. runVerify takes the
 * secret from standard input or from the stored ones, finds the record in the history, and gathers
 * the verdict and its cause in an Explanation, which explanationText or explanationJSON then
 * prints. Without a secret it can only recognise the scheme from the headers. The report is
 * written before the command's result is decided, so a failed check still shows its full
 * explanation.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/console/account.h"
#include "cli/history_store.h"
#include "cli/secret_input.h"
#include "history/export.h"
#include "signature/explain.h"
#include "signature/verify.h"

namespace zv::cli {

namespace {

using namespace signature;

// Refers to the record instead of copying it, so it must not outlive the record that runVerify
// holds.
struct Explanation {
  const history::Record& record;
  // The name the record carries, or its endpoint ID when it has no name; a stored secret that
  // matches replaces it with its own endpoint name. It can be empty.
  std::string endpoint;
  std::string secretSource;  // "stored" or "stdin"; empty: none
  Verdict verdict;
  std::string message;
  std::string cause;
};

// A negative age means the timestamp lies ahead of the clock: -90 is shown as a duration of 90
// seconds "in the future". A scheme without a tolerance gets no tolerance part.
std::string timestampText(const Verdict& v) {
  if (!v.timestamp) return "";
  // The timestamp is in seconds and is scaled to milliseconds for utcTimeText: 1700000000 becomes
  // 1700000000000.
  std::string out = fmt::format("{} ({}), ", *v.timestamp, history::utcTimeText(*v.timestamp * 1000));
  if (v.ageSeconds >= 0) {
    out += fmt::format("{} old", formatDuration(std::chrono::seconds(v.ageSeconds)));
  } else {
    out += fmt::format("{} in the future", formatDuration(std::chrono::seconds(-v.ageSeconds)));
  }
  if (auto t = toleranceSeconds(v.scheme)) out += fmt::format("; tolerance {}", formatDuration(std::chrono::seconds(*t)));
  return out;
}

std::string receivedText(const Explanation& e) {
  // GitLab sends the secret token itself in a header, so even its first characters would give part
  // of the secret away. This test has to come before signatures are shortened and joined.
  if (e.verdict.scheme == Scheme::gitlab) return "(the token is the secret itself: not shown)";
  if (e.verdict.received.empty()) return "-";
  std::string out;
  // There can be several signatures; each is cut to its start, and they are joined with commas.
  for (const auto& s : e.verdict.received) out += (out.empty() ? "" : ", ") + signatureStart(s) + "…";
  return out;
}

// Lines with nothing to tell are left out: Timestamp without a timestamp, Computed when no
// signature was computed, and Received when the outcome is missing.
std::string explanationText(const Explanation& e) {
  const history::Record& r = e.record;
  std::string out;
  out += fmt::format("Delivery   row {} ({}), {} {}\n", r.row, terminalText(r.deliveryID), terminalText(r.method),
                     terminalText(r.path));
  out += fmt::format("Endpoint   {}\n", terminalText(e.endpoint.empty() ? "-" : e.endpoint));
  // A source that is neither "stdin" nor "stored" means that runVerify found no secret and went by
  // the headers.
  out += fmt::format("Scheme     {}{}\n", schemeName(e.verdict.scheme),
                     e.secretSource == "stdin"    ? " (the secret from standard input)"
                     : e.secretSource == "stored" ? " (the endpoint's stored secret)"
                                                  : " (recognised by its headers; no secret set)");
  std::string headers;
  for (const auto& h : e.verdict.headersRead) headers += (headers.empty() ? "" : ", ") + h;
  out += fmt::format("Headers    {}\n", headers.empty() ? "none of the scheme's headers" : headers);
  if (e.verdict.timestamp) out += fmt::format("Timestamp  {}\n", timestampText(e.verdict));
  if (!e.verdict.computed.empty()) {
    out += fmt::format("Computed   {}… over the stored body ({} bytes)\n", signatureStart(e.verdict.computed),
                       r.requestBody.bytes.size());
  }
  if (e.verdict.outcome != Outcome::missing) out += fmt::format("Received   {}\n", terminalText(receivedText(e)));
  out += fmt::format("Verdict    {}: {}\n", outcomeName(e.verdict.outcome), terminalText(e.message));
  out += fmt::format("Cause      {}\n", terminalText(e.cause));
  return out;
}

// Unlike the text form, this sets every key on each call, with null for an absent secret source,
// timestamp, age or tolerance, so scripts can rely on the same shape.
ordered_json explanationJSON(const Explanation& e) {
  ordered_json j;
  j["row"] = e.record.row;
  j["delivery_id"] = e.record.deliveryID;
  j["endpoint"] = e.endpoint;
  j["scheme"] = schemeName(e.verdict.scheme);
  j["secret"] = e.secretSource.empty() ? ordered_json(nullptr) : ordered_json(e.secretSource);
  j["headers_read"] = e.verdict.headersRead;
  j["timestamp"] = e.verdict.timestamp ? ordered_json(*e.verdict.timestamp) : ordered_json(nullptr);
  // Tied to the timestamp, because an age of 0 would otherwise look like a delivery signed just
  // now.
  j["age_seconds"] = e.verdict.timestamp ? ordered_json(e.verdict.ageSeconds) : ordered_json(nullptr);
  auto tolerance = toleranceSeconds(e.verdict.scheme);
  j["tolerance_seconds"] = tolerance ? ordered_json(*tolerance) : ordered_json(nullptr);
  j["computed"] = signatureStart(e.verdict.computed);
  ordered_json received = ordered_json::array();
  for (const auto& s : e.verdict.received) received.push_back(signatureStart(s));
  j["received"] = std::move(received);
  j["verdict"] = outcomeName(e.verdict.outcome);
  j["message"] = e.message;
  j["cause"] = e.cause;
  return j;
}

Result<void> runVerify(Context& ctx, const cmdline::Command& c, const std::string& id) {
  std::optional<EndpointSecret> given;
  // The given secret is read and checked before the history is opened, so a bad scheme or secret
  // fails without touching the store.
  if (c.getBool("secret-stdin")) {
    auto config = readSchemeFlags(c);
    if (!config) return fail(config.error());
    auto secret = secretFromStdin();
    if (!secret) return fail(secret.error());
    if (auto ok = checkSecret(*config, *secret); !ok) return failWrap("invalid secret", ok.error());
    given = EndpointSecret{"", *config, std::move(*secret)};
  }
  auto store = openHistory(ctx);
  if (!store) return fail(store.error());
  auto record = (*store)->resolve(id);
  if (!record) return fail(record.error());
  // Both this reference and the Explanation below point into record, which therefore has to stay
  // alive until the report is written.
  const history::Record& r = *record;
  auto secrets = loadEndpointSecrets(ctx);
  if (!secrets) return fail(secrets.error());

  // Read once and passed to both verify and likelyCause, so the age and the cause are judged
  // against the same moment.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
  Explanation e{r, r.endpointName.empty() ? r.endpointID : r.endpointName, "", {}, "", ""};
  // A secret from standard input wins over a stored one. The pointer leads into given or secrets,
  // so neither may be changed while it is in use.
  const EndpointSecret* secret = given ? &*given : secrets->forDelivery(r.endpointName, r.endpointID);
  if (secret) {
    e.secretSource = given ? "stdin" : "stored";
    if (!given) e.endpoint = secret->endpoint;
    e.verdict = verify(secret->config, secret->secret, r.requestHeaders, r.requestBody.bytes, now);
    e.message = verdictMessage(e.verdict, e.endpoint);
    // The word ENDPOINT fills in for the name when the record has neither a name nor an ID.
    e.cause = likelyCause(e.verdict, secret->config, secret->secret, r.requestHeaders, r.requestBody.bytes, now,
                          e.endpoint.empty() ? "ENDPOINT" : e.endpoint);
    // Replaces the cause found above: where the scheme signs the body, a signature computed over
    // only a part of it differs even for a genuine delivery. With 1000 of 5000 bytes kept, the
    // text names both numbers and adds what the check on arrival said.
    if (r.requestBody.truncated) {
      e.cause = fmt::format("the history keeps the first {} of the body's {} bytes, so the signature over the whole "
                            "body cannot be computed again; the check on arrival said: {}",
                            r.requestBody.bytes.size(), r.requestBody.size,
                            r.signature.verdict.empty() ? "nothing" : r.signature.message);
    }
  } else {
    // With no secret nothing can be compared, but known headers still allow a report on the
    // scheme. Only a delivery without them ends here, before any report.
    auto unchecked = recogniseUnchecked(r.requestHeaders, now);
    if (!unchecked) {
      return fail(fmt::format("no secret for {} and no known signature header in the delivery; check it against a "
                              "secret with --secret-stdin --scheme SCHEME",
                              e.endpoint.empty() ? "its endpoint" : e.endpoint));
    }
    e.verdict = std::move(*unchecked);
    e.message = verdictMessage(e.verdict, e.endpoint);
    e.cause = likelyCause(e.verdict, {.scheme = e.verdict.scheme}, "", r.requestHeaders, r.requestBody.bytes, now,
                          e.endpoint.empty() ? "ENDPOINT" : e.endpoint);
  }
  if (c.getBool("json")) {
    if (auto p = printJSON(ctx.out, explanationJSON(e)); !p) return p;
  } else {
    ctx.out.write(explanationText(e));
  }
  // Success takes a verified outcome and a complete body. The cut body is tested first below, so
  // the error names it instead of a mismatch that it may have caused.
  if (e.verdict.outcome == Outcome::verified && !r.requestBody.truncated) return {};
  if (r.requestBody.truncated) return fail("signature not checked: the stored body is cut");
  return fail(fmt::format("signature not verified ({})", outcomeName(e.verdict.outcome)));
}

}  // namespace

std::unique_ptr<cmdline::Command> verifyCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "verify", "Explain the signature check of a recorded delivery",
      "Check the signature of a delivery from the local history against its endpoint's secret (or one given on "
      "standard input) and explain the outcome: the scheme, the headers read, the timestamp and its age, the "
      "signature computed over the stored body beside the one received (their first 12 characters), the verdict "
      "and its likely cause. Exits 0 when the signature is verified, 1 otherwise.");
  cmd->setExamples(
      "  # Row 12 against the endpoint's stored secret\n"
      "  zendrova verify 12\n"
      "\n"
      "  # By event ID, for scripts\n"
      "  zendrova verify evt_1Q2w3E4r --json\n"
      "\n"
      "  # Try another secret without storing it\n"
      "  zendrova verify 12 --scheme standard --secret-stdin < secret.txt\n");
  cmd->setArgsUsage("ID");
  cmd->setPlainErrors();
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->addBoolFlag("secret-stdin", 0, false, "Check against a secret read from standard input (with --scheme)");
  addSchemeFlags(*cmd, false);
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    if (args.size() != 1) return cmdline::usageError("'zendrova verify' takes one ID: a row number or a delivery or event ID prefix");
    if (c.getBool("secret-stdin") && c.getString("scheme").empty()) return cmdline::usageError("--secret-stdin needs --scheme");
    // Asks whether the flag was given, not what it holds, so that an explicit but empty --scheme
    // is refused too.
    if (!c.getBool("secret-stdin") && c.flagChanged("scheme")) {
      return cmdline::usageError("--scheme goes with --secret-stdin; without them the endpoint's stored secret is used");
    }
    // Placed after the checks of words and flags, so that their errors still come with the usage.
    c.silenceUsage();
    return runVerify(ctx, c, args.front());
  });
  return cmd;
}

}  // namespace zv::cli
