// Serves the inspector page for the browser test. Standard input takes one
// JSON delivery a line ({method, path, endpoint, status, headers, body,
// response_body, duration_ms, error}), or a change of the daemon's status:
// {"op": "receive", method, path} (answered "pending KEY"), {"op": "settle",
// key, delivery_id, status} and {"op": "state", state, name, error}.
// Standard output says "url URL" (the opening address, with the secret)
// once the page is up and "sent METHOD PATH BASE64BODY HEADERCOUNT TARGET" for
// every request a replay sends, so the test sees what the local server
// received.
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "inspect/inspect_server.h"
#include "inspect/inspector_run.h"
#include "inspect/live_status.h"
#include "inspect/memory_delivery_source.h"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

zv::inspect::DeliveryRecord fromLine(const zv::json& j) {
  zv::inspect::DeliveryRecord r;
  r.deliveryId = j.value("delivery_id", "dlv_" + std::to_string(nowMs()));
  r.eventId = j.value("event_id", "evt_1");
  r.endpoint = j.value("endpoint", "shop");
  r.endpointId = j.value("endpoint_id", "ep_" + r.endpoint);
  r.method = j.value("method", "POST");
  r.path = j.value("path", "/");
  r.targetUrl = j.value("target", "http://127.0.0.1:3000");
  r.receivedMs = nowMs();
  if (j.contains("headers"))
    for (auto& [name, value] : j["headers"].items()) r.requestHeaders.emplace_back(name, value.get<std::string>());
  r.requestBody = j.value("body", "");
  r.requestBodySize = static_cast<std::int64_t>(r.requestBody.size());
  // A body the history kept cut: its real size is given.
  r.requestTruncated = j.value("request_truncated", false);
  if (r.requestTruncated) r.requestBodySize = j.value("request_size", r.requestBodySize * 2);
  r.status = j.value("status", 200);
  r.responseHeaders = {{"Content-Type", "text/plain"}};
  r.responseBody = j.value("response_body", "ok");
  r.responseBodySize = static_cast<std::int64_t>(r.responseBody.size());
  r.durationMs = j.value("duration_ms", 1.5);
  r.error = j.value("error", "");
  if (j.contains("signature")) {
    const auto& s = j["signature"];
    r.signature = {s.value("verdict", ""), s.value("scheme", ""), s.value("message", "")};
  }
  return r;
}

}  // namespace

int main() {
  zv::inspect::MemoryDeliverySource source([](zv::inspect::DeliveryRecord& r) {
    say("sent " + r.method + " " + r.path + " " + zv::base64Encode(r.requestBody) + " " +
        std::to_string(r.requestHeaders.size()) + " " + r.targetUrl);
    r.status = 200;
    r.responseHeaders = {{"Content-Type", "text/plain"}};
    r.responseBody = "replayed";
    r.responseBodySize = 8;
    r.durationMs = 0.8;
  });
  zv::inspect::LiveStatus status;
  status.connected("test-daemon");
  zv::inspect::ServerOptions options;
  options.port = 0;
  options.status = &status;
  auto server = zv::inspect::InspectServer::start(source, options);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  say("url " + zv::inspect::openingURL((*server)->url(), (*server)->secret()));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto j = zv::parseJSON(line);
    if (!j) {
      std::cerr << j.error().message() << "\n";
      continue;
    }
    const std::string op = j->value("op", "");
    if (op == "receive") {
      zv::inspect::PendingDelivery p;
      p.method = j->value("method", "POST");
      p.path = j->value("path", "/");
      p.endpoint = j->value("endpoint", "shop");
      p.target = "http://127.0.0.1:3000";
      p.receivedMs = nowMs();
      say("pending " + std::to_string(status.received(p)));
      continue;
    }
    if (op == "settle") {
      zv::inspect::SettledDelivery d;
      d.key = j->value("key", std::uint64_t{0});
      d.deliveryId = j->value("delivery_id", "");
      d.status = j->value("status", 200);
      status.settled(d);
      continue;
    }
    if (op == "state") {
      const std::string state = j->value("state", "");
      if (state == "connected") status.connected(j->value("name", "test-daemon"));
      else if (state == "reconnecting") status.reconnecting(j->value("error", ""), std::chrono::seconds(5));
      else if (state == "stopped") status.stopped();
      else status.connecting();
      continue;
    }
    auto added = source.add(fromLine(*j));
    say("added " + std::to_string(added.id));
  }
  return 0;
}
