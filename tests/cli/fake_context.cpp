/*
 * Lets commands run in-process against state, API replies and a service manager that a test sets
 * up and inspects as plain members. TestContext ties them into ctx; its callbacks read clock, env
 * and service when called, so a test can change these between runs. A failure set on a fake is
 * returned in place of the action, and a missing record gives an ENOENT error, as a missing file
 * would.
 */
#include "cli/fake_context.h"

#include <cerrno>

#include "cli/root.h"

namespace zv::cli::fakes {

Result<api::Credentials> MemoryStateStore::CredentialFile::load() {
  if (!owner_.credentials) return fail(systemError("open", path(), ENOENT));
  return *owner_.credentials;
}

Result<void> MemoryStateStore::CredentialFile::save(const api::Credentials& creds) {
  owner_.credentials = creds;
  return {};
}

Result<void> MemoryStateStore::CredentialFile::remove() {
  // Checked first, so a set failure is reported even when no login is stored.
  if (owner_.deleteFailure) return fail(*owner_.deleteFailure);
  if (!owner_.credentials) return fail(systemError("remove", path(), ENOENT));
  owner_.credentials.reset();
  return {};
}

Result<api::ServiceConfig> MemoryStateStore::loadServiceConfig() {
  if (!serviceConfig) return fail(systemError("open", serviceConfigPath(), ENOENT));
  return *serviceConfig;
}

Result<void> MemoryStateStore::saveServiceConfig(const api::ServiceConfig& config) {
  serviceConfig = config;
  return {};
}

// The path must come without a query, since handle() looks up method, space and bare path. A
// second answer for the same pair replaces the first.
void FakeAPI::answer(std::string method, std::string path, Reply reply) {
  replies_[method + " " + path] = std::move(reply);
}

// The returned function keeps a pointer to this object, which must outlive it.
api::Transport FakeAPI::transport() {
  return [this](const http::HttpRequest& request) { return handle(request); };
}

Result<http::HttpResponse> FakeAPI::handle(const http::HttpRequest& request) {
  std::string target = request.url;
  if (target.starts_with(fakeServerURL)) target.erase(0, fakeServerURL.size());
  requests.push_back({request.method, target, http::headerValue(request.headers, "Authorization")});
  const std::string path = target.substr(0, target.find('?'));
  http::HttpResponse response;
  response.url = request.url;
  auto it = replies_.find(request.method + " " + path);
  if (it == replies_.end()) {
    response.status = 404;
    response.body = R"({"error":"not found"})";
    return response;
  }
  if (it->second.failure) return fail(*it->second.failure);
  response.status = it->second.status;
  response.body = it->second.body;
  return response;
}

Result<void> FakeServiceManager::registerTask(const api::ServiceConfig& config) {
  // Noted before the failure check, so `calls` lists attempts, not successes.
  state_.calls.push_back("register");
  if (state_.registerFailure) return fail(*state_.registerFailure);
  state_.registered = true;
  state_.registeredConfig = config;
  return {};
}

Result<void> FakeServiceManager::start() {
  state_.calls.push_back("start");
  if (state_.startFailure) return fail(*state_.startFailure);
  state_.status.Running = true;
  return {};
}

// Leaves no entry in `calls`, so tests can compare the list without counting status queries.
Result<ServiceStatus> FakeServiceManager::status() {
  if (state_.statusFailure) return fail(*state_.statusFailure);
  return state_.status;
}

Result<void> FakeServiceManager::stop() {
  state_.calls.push_back("stop");
  if (state_.stopFailure) return fail(*state_.stopFailure);
  state_.status.Running = false;
  return {};
}

Result<void> FakeServiceManager::unregister() {
  state_.calls.push_back("unregister");
  if (state_.unregisterFailure) return fail(*state_.unregisterFailure);
  state_.registered = false;
  return {};
}

// ctx is declared last in the class, so the members it refers to are built before it.
TestContext::TestContext()
    : ctx{store,
          apiClientFactory(store, api.transport()),
          [this] { return std::make_unique<FakeServiceManager>(service); },
          [this] { return clock; },
          [this](std::string_view name) {
            auto it = env.find(std::string(name));
            return it == env.end() ? std::string() : it->second;
          },
          out,
          err} {}

void TestContext::logIn() {
  api::Credentials c;
  c.AccessToken = "at-1";
  c.RefreshToken = "rt-1";
  c.ExpiresAt = "2030-01-01T00:00:00Z";
  c.TenantID = "ten_7f3a";
  c.ServerURL = std::string(fakeServerURL);
  store.credentials = c;
}

Result<void> TestContext::run(const std::vector<std::string>& args) {
  // Only the streams start afresh; the store, recorded requests and service calls carry over from
  // one run to the next.
  out.clear();
  err.clear();
  return runCommand(ctx, args);
}

}  // namespace zv::cli::fakes
