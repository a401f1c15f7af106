/*
 * Builds a test request from the flags, signs it, forwards it to the local server and records the
 * outcome. The request is signed before its headers and body are copied, since it is moved into
 * the forwarder and the copies serve the signature check afterwards. The forwarder answers through
 * a callback, which a promise turns into a plain wait. Failing to record the delivery only brings
 * a warning; the answer is still printed, and its status then decides whether the command
 * succeeds.
 */
#include <chrono>
#include <future>
#include <random>

#include <fmt/format.h>

#include "base/headers.h"
#include "base/platform/platform.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/console/account.h"
#include "cli/console/history_view.h"
#include "cli/history_store.h"
#include "cli/listen_options.h"
#include "cli/secret_input.h"
#include "daemon/arrival_check.h"
#include "daemon/replay_signing.h"
#include "forward/forwarder.h"
#include "forward/target_url.h"
#include "history/export.h"
#include "history/redact.h"
#include "history/replay.h"
#include "signature/scheme.h"

namespace zv::cli {

namespace {

// \"snd_\" and 16 hex digits from two 32-bit draws. Each is padded to eight digits, so the length
// is fixed: the values 26 and 255 give snd_0000001a000000ff.
std::string sentID() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> dist;
  return fmt::format("snd_{:08x}{:08x}", dist(rd), dist(rd));
}

Result<forward::ForwardRequest> requestFromFlags(const cmdline::Command& c) {
  forward::ForwardRequest req;
  // An explicitly empty -X also ends up as POST.
  req.method = c.getString("method").empty() ? "POST" : c.getString("method");
  if (!isHeaderToken(req.method)) return fail(fmt::format("invalid -X {}: not an HTTP method", goQuote(req.method)));
  req.path = c.getString("path");
  if (!req.path.starts_with('/')) return fail(fmt::format("invalid --path {}: it must begin with /", goQuote(req.path)));
  // Tests whether the flags were given, not their values, so even an empty --data beside
  // --body-file is refused.
  if (c.flagChanged("body-file") && c.flagChanged("data")) return fail("give --body-file or --data, not both");
  if (const auto& file = c.getString("body-file"); !file.empty()) {
    auto body = platform::readFile(file);
    if (!body) return failWrap("--body-file", body.error());
    req.body = std::move(*body);
  } else {
    req.body = c.getString("data");
  }
  auto headers = parseHeaderFlags(c.getStringArray("header"));
  if (!headers) return fail(headers.error());
  req.headers = std::move(*headers);
  // Guesses JSON from the first byte that is not white space, and only when no Content-Type header
  // was given. A body of two spaces and {\"a\":1} has its first such byte at index 2, a brace, and
  // is sent as application/json. An empty or blank body gives npos, which must be ruled out before
  // the body is indexed.
  const auto first = req.body.find_first_not_of(" \t\r\n");
  if (!signature::findHeader(req.headers, "Content-Type") && first != std::string::npos &&
      (req.body[first] == '{' || req.body[first] == '[')) {
    req.headers["Content-Type"] = "application/json";
  }
  std::string target = c.flagChanged("to") ? c.getString("to")
                                           : fmt::format("http://{}:{}", c.getString("host"), c.getInt("port"));
  auto checked = forward::checkTargetURL(target);
  if (!checked) return failWrap("--to", checked.error());
  req.target = std::move(*checked);
  return req;
}

// The answer for people: a line on what was sent, then status, headers and body. Request and
// header text passes through terminalText because it goes to a terminal.
std::string answerText(const history::Record& r, bool reveal) {
  std::string out = fmt::format("Sent {} {} as row {}\n", terminalText(r.method), terminalText(history::requestURLOf(r)),
                                r.row);
  // Status 0 marks a delivery that got no HTTP answer; there are no headers or body to show then,
  // only the error.
  if (r.status == 0) return out + fmt::format("no answer: {}\n", terminalText(r.error));
  out += fmt::format("{} ({})\n", r.status, formatDuration(std::chrono::milliseconds(r.durationMs)));
  for (const auto& [k, v] : reveal ? r.responseHeaders : history::redactHeaders(r.responseHeaders)) {
    out += fmt::format("{}: {}\n", terminalText(k), terminalText(v));
  }
  std::string contentType;
  for (const auto& [k, v] : r.responseHeaders) {
    // Header names may arrive in any letter case, so they are compared in lower case. The value is
    // lowered too before it goes to renderBody.
    if (asciiLower(k) == "content-type") contentType = asciiLower(v);
  }
  return out + "\n" + renderBody(r.responseBody, contentType);
}

Result<void> runSend(Context& ctx, const cmdline::Command& c, const std::string& endpoint) {
  auto request = requestFromFlags(c);
  if (!request) return fail(request.error());
  auto secrets = loadEndpointSecrets(ctx);
  if (!secrets) return fail(secrets.error());
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
  // One clock reading serves both the signing here and the check after forwarding, so the time the
  // request takes does not count as age of the signature.
  auto line = daemon::signRequest(*secrets, endpoint, *request, nowSeconds);
  if (!line) return fail(line.error());
  // Goes to standard error, which keeps --json output a single document.
  if (!line->empty()) ctx.err.write(*line + "\n");

  history::Record original;  // what the test delivery stands for
  const signature::EndpointSecret* entry = secrets->named(endpoint);
  // Uses the account's name if the stored entry has one, otherwise the typed word. Without an
  // entry the ID stays empty.
  original.endpointName = entry && !entry->name.empty() ? entry->name : endpoint;
  original.endpointID = entry ? entry->id : "";
  // Copied after signing and before the move below; from then on `*request` must not be read.
  const auto headers = request->headers;
  const auto body = request->body;
  const std::int64_t started = history::nowUnixMs();
  history::Record result;
  {
    forward::LocalForwarder::Options options;
    options.insecureTLS = c.getBool("insecure");
    forward::LocalForwarder forwarder(options);
    // A promise cannot be copied, so the callback shares it through a pointer; this keeps the
    // callback copyable and the promise alive as long as the callback is.
    auto done = std::make_shared<std::promise<forward::ForwardResult>>();
    auto outcome = done->get_future();
    forwarder.submit(std::move(*request), [done](forward::ForwardResult r) { done->set_value(std::move(r)); });
    // get() blocks until the callback has delivered the result, and the forwarder stays alive
    // until the block ends, after that wait.
    result = history::replayRecord(original, outcome.get(), started);
  }
  // replayRecord is made for replays of a recorded delivery. These three fields turn its result
  // into a delivery of its own: sent locally, replaying no row, with a fresh ID.
  result.origin = history::Origin::sent;
  result.replayOf = 0;
  result.deliveryID = sentID();
  // Checked as a relay delivery would be, so the history shows its verdict.
  if (auto check = daemon::checkDelivery(*secrets, original.endpointName, original.endpointID, headers, body,
                                         nowSeconds)) {
    result.signature = {check->Verdict, check->Scheme, check->Message};
  }
  auto store = openHistory(ctx);
  if (store) {
    auto row = (*store)->add(result);
    if (!row) ctx.err.write(fmt::format("warning: the delivery was not recorded: {}\n", row.error().message()));
    // Row 0 means that the delivery was not stored; the output below still goes ahead with it.
    result.row = row.value_or(0);
  } else {
    ctx.err.write(fmt::format("warning: the delivery was not recorded: {}\n", store.error().message()));
  }
  const bool reveal = c.getBool("reveal");
  if (c.getBool("json")) {
    if (auto p = printJSON(ctx.out, history::recordJSON(result, true, reveal)); !p) return p;
  } else {
    ctx.out.write(answerText(result, reveal));
  }
  // Judged only after the output, so the user sees the answer even when the command fails. A 302
  // succeeds, a 404 is printed and then fails, and status 0 fails with the forwarder's error.
  if (result.status == 0) return fail(fmt::format("send failed: {}", result.error));
  if (result.status >= 400) return fail(fmt::format("send answered with status {}", result.status));
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> sendCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>(
      "send", "Send a test delivery of an endpoint to the local server",
      "Send a new test delivery of ENDPOINT straight to the local server, through the same forwarding as a relay "
      "delivery, signed with the endpoint's secret when it has one ('zendrova secrets set'), so that a handler's "
      "signature check can be tried without asking the provider for a webhook. The delivery is recorded in the "
      "history as sent locally. Exits 0 for a 2xx or 3xx answer, 1 otherwise.");
  cmd->setExamples(
      "  # A signed Stripe-style event to /webhooks/stripe\n"
      "  zendrova send stripe --data '{\"type\":\"payment_intent.succeeded\"}' --path /webhooks/stripe\n"
      "\n"
      "  # A body from a file, with a header, to port 3000\n"
      "  zendrova send github --body-file push.json -H 'X-GitHub-Event: push' --port 3000\n");
  cmd->setArgsUsage("ENDPOINT");
  cmd->setPlainErrors();
  cmd->addStringFlag("body-file", 0, "", "File whose bytes are the body");
  cmd->addStringFlag("data", 'd', "", "The body as text");
  cmd->addStringFlag("method", 'X', "POST", "Request method");
  cmd->addStringFlag("path", 0, "/", "Request path");
  cmd->addStringArrayFlag("header", 'H', "Header to send, \"Name: value\" (repeatable)");
  cmd->addIntFlag("port", 0, 8080, "Local port to send to");
  cmd->addStringFlag("host", 0, "localhost", "Local host to send to");
  cmd->addStringFlag("to", 0, "", "Base URL to send to instead of --host and --port");
  cmd->addBoolFlag("json", 0, false, "Output as JSON");
  cmd->addBoolFlag("reveal", 0, false, "Show secret header values");
  cmd->addBoolFlag("insecure", 0, false, "Do not verify the TLS certificate of an HTTPS target");
  cmd->setAction([&ctx](cmdline::Command& c, const std::vector<std::string>& args) -> Result<void> {
    // Checked ahead of silenceUsage, while a mistake in the arguments can still be reported as a
    // usage error.
    if (args.size() != 1 || args.front().empty()) return cmdline::usageError("'zendrova send' takes one ENDPOINT: its slug or ID");
    c.silenceUsage();
    return runSend(ctx, c, args.front());
  });
  return cmd;
}

}  // namespace zv::cli
