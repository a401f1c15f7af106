#pragma once
// Everything a command reaches outside itself, handed to it when the command
// tree is built: the local state, the API client, the background-service
// manager, the clock, the environment and the two output streams. The
// program builds the real one in its entry; tests build one with fakes and
// captured output.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "cli/console/output_stream.h"
#include "cli/background/task_scheduler.h"
#include "cli/state_store.h"
#include "cli/stop_signal.h"

namespace zv::cli {

// The API client for the given record (not copied), or for the stored login
// when null: "not logged in; run 'zendrova login' first: %w" without one.
using APIClientFactory = std::function<Result<api::APIClient>(api::Credentials*)>;
using ServiceManagerFactory = std::function<std::unique_ptr<serviceManager>()>;

struct Context {
  StateStore& store;
  APIClientFactory newAPIClient;
  ServiceManagerFactory newServiceManager;
  std::function<std::chrono::system_clock::time_point()> now;
  // An environment variable's value; empty when unset.
  std::function<std::string(std::string_view)> getEnv;
  OutputStream& out;
  OutputStream& err;
  // Standard input, for a question to the user: whether someone can answer
  // one, and the next line (nothing at the end of input).
  std::function<bool()> inputIsTerminal = [] { return false; };
  std::function<std::optional<std::string>()> readLine = [] { return std::optional<std::string>(); };
  // Ctrl+C and termination requests, for the commands that run until stopped.
  StopSignalFactory watchStopSignals = watchProcessStopSignals;
};

// Colour in our own commands' output: only on a terminal, and never with
// NO_COLOR set to anything.
bool colourWanted(const Context& ctx);
// NO_COLOR set (to any non-empty value): no colour at all, even in the
// lines that otherwise carry it whatever the output.
bool noColour(const Context& ctx);

// The standard factory: records missing from the call come from `store`;
// requests go to `transport` when one is given, else over HTTP.
APIClientFactory apiClientFactory(StateStore& store, api::Transport transport = nullptr);

// The real collaborators and the context over them.
class SystemContext {
 public:
  SystemContext();
  SystemContext(const SystemContext&) = delete;
  SystemContext& operator=(const SystemContext&) = delete;
  Context& context() { return context_; }

 private:
  FileStateStore store_;
  StandardStream out_{platform::StdStream::Output};
  StandardStream err_{platform::StdStream::Error};
  Context context_;
};

}  // namespace zv::cli
