// What the development relay reads from outside: REST requests, webhooks at
// the public entrance, a daemon's "auth" and every later message a daemon
// sends through the tunnel. The first byte chooses which; the rest is
// "first line\nbody". None may crash; every answer has a real HTTP status and
// a JSON body where it has one; a webhook only ever goes to a daemon that
// serves its endpoint, as a deliver message that parses.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "relay/auth_service.h"
#include "relay/demo_seed.h"
#include "relay/entrance.h"
#include "relay/rest_api.h"
#include "relay/store.h"
#include "relay/tunnel_hub.h"
#include "relay/tunnel_service.h"

namespace zv::relay {
// The relay's log would only slow the run down.
void logLine(std::string_view) {}
}  // namespace zv::relay

namespace {

using namespace zv::relay;

class RecordingLink : public TunnelLink {
 public:
  using TunnelLink::TunnelLink;
  void sendText(std::string frame) override { last = std::move(frame); }
  std::string last;
};

struct World {
  std::unique_ptr<Store> store;
  std::unique_ptr<AuthService> auth;
  std::unique_ptr<RestAPI> api;
  TunnelHub hub;
  std::unique_ptr<Entrance> entrance;
  std::shared_ptr<RecordingLink> link;
  std::string accessToken;
  std::string folder;

  World() {
    char name[] = "/tmp/zv-relay-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(name) != nullptr);
    folder = name;
    auto opened = Store::open(folder + "/data");
    FUZZ_CHECK(opened.has_value());
    store = std::move(*opened);
    FUZZ_CHECK(seedDemo(*store, folder + "/data").has_value());
    auth = std::make_unique<AuthService>(*store, std::chrono::seconds(3600), std::chrono::seconds(86400));
    api = std::make_unique<RestAPI>(*store, *auth);
    entrance = std::make_unique<Entrance>(*store, hub);
    std::ifstream passwordFile(demoPasswordPath(folder + "/data"));
    std::string password;
    std::getline(passwordFile, password);
    auto tokens = auth->login(kDemoEmail, password);
    FUZZ_CHECK(tokens.has_value());
    accessToken = tokens->AccessToken;
    auto endpoints = store->listEndpoints();
    FUZZ_CHECK(endpoints.has_value() && !endpoints->empty());
    // The daemon serves the first endpoint only.
    link = std::make_shared<RecordingLink>("dmn_fuzz", std::string(32, 'k'),
                                           std::vector<std::string>{endpoints->front().Slug});
    hub.attach(link);
  }
  ~World() {
    entrance.reset();
    api.reset();
    auth.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

World& world() {
  static World w;
  return w;
}

void checkAnswer(const HttpResponse& r) {
  FUZZ_CHECK(r.status >= 100 && r.status <= 599);
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Type" && value.starts_with("application/json")) {
      FUZZ_CHECK(zv::json::accept(r.body));
    }
  }
}

}  // namespace

// The store, its demo account and a log-in (a deliberately slow password
// hash) are set up before the clock of the first input starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const char mode = static_cast<char>(data[0] % 4);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto newline = rest.find('\n');
  std::string first(rest.substr(0, newline));
  std::string body(newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1));

  HttpRequest req;
  req.remoteAddress = "127.0.0.1";
  req.body = body;
  req.headers["content-type"] = "application/json";
  switch (mode) {
    case 0: {  // REST: "METHOD TARGET", with a valid token when the line says "auth"
      auto space = first.find(' ');
      req.method = first.substr(0, space);
      req.target = space == std::string::npos ? "/v1/" : first.substr(space + 1);
      if (first.find("auth") != std::string::npos) req.headers["authorization"] = "Bearer " + w.accessToken;
      if (RestAPI::owns(req.path())) checkAnswer(w.api->handle(req));
      break;
    }
    case 1: {  // a webhook: the line is what follows /hooks/
      req.method = "POST";
      req.target = "/hooks/" + first;
      if (!Entrance::owns(req.path())) break;
      auto outcome = w.entrance->accept(req, "http://127.0.0.1:8080");
      if (auto* answer = std::get_if<HttpResponse>(&outcome)) {
        checkAnswer(*answer);
        break;
      }
      auto& forward = std::get<Forward>(outcome);
      FUZZ_CHECK(forward.link == w.link);
      FUZZ_CHECK(zv::json::accept(forward.frame));
      DeliveryResult result;
      result.timedOut = true;
      checkAnswer(w.entrance->finish(forward.event, result));
      break;
    }
    case 2:  // a daemon's first message
      if (auto hello = acceptDaemon(rest, "box", "host", *w.auth, *w.store)) {
        FUZZ_CHECK(zv::json::accept(hello->reply));
      } else {
        FUZZ_CHECK(zv::json::accept(hello.error()));
      }
      break;
    default:  // any later message of an authenticated daemon
      (void)onDaemonMessage(rest, *w.link, w.hub);
      break;
  }
  return 0;
}
