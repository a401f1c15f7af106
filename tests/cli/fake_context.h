#pragma once
// A command context for in-process tests: the stored state in memory, an API
// that answers from a table, a service manager that records its calls, a
// fixed clock and environment, and both output streams captured.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"

namespace zv::cli::fakes {

class MemoryStateStore final : public StateStore {
 public:
  std::optional<api::Credentials> credentials;
  std::optional<api::ServiceConfig> serviceConfig;
  // When set, deleteCredentials fails with it (and keeps the record).
  std::optional<Error> deleteFailure;
  std::string folder = "/state/zv";
  std::string installPath = "/programs/zendrova/zendrova";

  api::CredentialStore& credentialStore() override { return credentialFile_; }
  Result<api::ServiceConfig> loadServiceConfig() override;
  Result<void> saveServiceConfig(const api::ServiceConfig& config) override;
  std::string serviceConfigPath() override { return folder + "/config.json"; }
  std::string configDir() override { return folder; }
  std::string defaultLogPath() override { return folder + "/zv.log"; }
  std::string defaultInstallPath() override { return installPath; }

 private:
  // The login file of this store: `credentials` above.
  class CredentialFile final : public api::CredentialStore {
   public:
    explicit CredentialFile(MemoryStateStore& owner) : owner_(owner) {}
    Result<api::Credentials> load() override;
    Result<void> save(const api::Credentials& creds) override;
    Result<void> remove() override;
    std::string path() const override { return owner_.folder + "/credentials.json"; }

   private:
    MemoryStateStore& owner_;
  };
  CredentialFile credentialFile_{*this};
};

// Answers requests by method and path (the query left off); anything not in
// the table is a 404. Every request is kept.
class FakeAPI {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::optional<Error> failure{};  // the transfer itself fails
  };
  struct Seen {
    std::string method;
    std::string target;  // path and query
    std::string authorization;
  };

  void answer(std::string method, std::string path, Reply reply);
  api::Transport transport();
  std::vector<Seen> requests;

 private:
  Result<http::HttpResponse> handle(const http::HttpRequest& request);
  std::map<std::string, Reply> replies_;
};

// What the fake service managers share: every manager the context makes acts on it.
struct FakeService {
  bool registered = false;
  ServiceStatus status;
  std::optional<Error> statusFailure, registerFailure, startFailure, stopFailure, unregisterFailure;
  std::vector<std::string> calls;  // "register", "start", "stop", "unregister" in order
  std::optional<api::ServiceConfig> registeredConfig;
};

class FakeServiceManager final : public serviceManager {
 public:
  explicit FakeServiceManager(FakeService& state) : state_(state) {}
  bool isRegistered() override { return state_.registered; }
  Result<void> registerTask(const api::ServiceConfig& config) override;
  Result<void> start() override;
  Result<ServiceStatus> status() override;
  Result<void> stop() override;
  Result<void> unregister() override;

 private:
  FakeService& state_;
};

class CapturedStream final : public OutputStream {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

class TestContext {
 public:
  TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  // Stores a login for the fake API's server.
  void logIn();
  // Runs the words as the program would, with empty captured streams first.
  Result<void> run(const std::vector<std::string>& args);

  MemoryStateStore store;
  FakeAPI api;
  FakeService service;
  std::map<std::string, std::string> env;
  std::chrono::system_clock::time_point clock{std::chrono::seconds(1714564800)};
  CapturedStream out, err;
  Context ctx;
};

inline constexpr std::string_view fakeServerURL = "http://relay.test";

}  // namespace zv::cli::fakes
