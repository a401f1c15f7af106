// Serves the inspector page for the browser test. Standard input takes one
// JSON delivery a line ({method, path, endpoint, status, headers, body,
// response_body, duration_ms, error}); standard output says "url URL" once
// the page is up and "sent METHOD PATH BASE64BODY HEADERCOUNT" for every
// request a replay sends, so the test sees what the local server received.
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "inspect/inspect_server.h"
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
  r.method = j.value("method", "POST");
  r.path = j.value("path", "/");
  r.targetUrl = j.value("target", "http://127.0.0.1:3000");
  r.receivedMs = nowMs();
  if (j.contains("headers"))
    for (auto& [name, value] : j["headers"].items()) r.requestHeaders.emplace_back(name, value.get<std::string>());
  r.requestBody = j.value("body", "");
  r.requestBodySize = static_cast<std::int64_t>(r.requestBody.size());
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
        std::to_string(r.requestHeaders.size()));
    r.status = 200;
    r.responseHeaders = {{"Content-Type", "text/plain"}};
    r.responseBody = "replayed";
    r.responseBodySize = 8;
    r.durationMs = 0.8;
  });
  zv::inspect::ServerOptions options;
  options.port = 0;
  auto server = zv::inspect::InspectServer::start(source, options);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  say("url " + (*server)->url());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto j = zv::parseJSON(line);
    if (!j) {
      std::cerr << j.error().message() << "\n";
      continue;
    }
    auto added = source.add(fromLine(*j));
    say("added " + std::to_string(added.id));
  }
  return 0;
}
