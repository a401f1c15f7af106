#pragma once
// What `listen` runs, owned in one place: the tunnel run, the history's
// recorder, the inspector page with its view of the history, and the rules
// watcher. The daemon passes what the tunnel reports on to its parts and is
// where features that span them attach, as further observers.
//
// A run ends when its stop token fires: the tunnel stops reading and answers
// what is in flight (bounded), the history writes its queue (bounded), and
// the page goes away with its file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "api/credential_store.h"
#include "api/credentials.h"
#include "base/error.h"
#include "forward/rule_set.h"
#include "history/store.h"
#include "inspect/inspector_run.h"
#include "tunnel/delivery_observer.h"
#include "tunnel/events.h"
#include "tunnel/run_config.h"

namespace zv::daemon {

// The tunnel run the daemon drives: tunnel::Run, or a stand-in in tests.
using TunnelRun = std::function<Result<void>(std::stop_token, const tunnel::Config&, api::Credentials&,
                                             tunnel::Emitter&, tunnel::DeliveryObserver&)>;

struct DaemonSettings {
  tunnel::Config run;            // the tunnel's run configuration
  api::Credentials credentials;  // the login the run starts with
  // Where changes of the login are saved and a service reloads it from;
  // null: kept in memory only. Must outlive the daemon.
  api::CredentialStore* credentialStore = nullptr;
  std::string configDir;         // where the page's file goes

  struct History {
    bool enabled = true;
    std::string path;  // the history file
    history::Caps caps{};
  } history{};

  struct Page {
    bool enabled = true;
    inspect::InspectorSettings address{};
  } page{};

  // Set when the rules come from a file that is watched for changes; the
  // run then forwards by these rules.
  struct Rules {
    std::string path;
    std::string loadedText;  // the text the rules in force were read from
    std::shared_ptr<forward::RuleSet> rules;
  } rules{};

  // The endpoints' signing secrets: deliveries are checked on arrival and
  // the page's replays signed again. Empty: neither.
  std::string secretsPath{};
  // Deliveries whose local server is down wait for it, and those that miss
  // their 30 s are kept and delivered once it is back (--wait-for-server).
  struct WaitForServer {
    bool enabled = false;
    std::chrono::milliseconds maxAge{std::chrono::minutes(15)};  // held longer: given up
    std::size_t maxCount = 1000;                                  // more held: the oldest given up
  } waitForServer{};

  // Lines for the user while the daemon starts (a history file moved aside).
  std::function<void(const std::string&)> startNotice{};
  // Empty: tunnel::Run.
  TunnelRun tunnel{};
  // How long the parts may take to finish after a stop.
  std::chrono::milliseconds historyWriteLimit{std::chrono::seconds(5)};
};

// A moment's view of the daemon, for the page's status.
struct DaemonStatus {
  tunnel::TunnelState tunnel;
  std::size_t deliveriesInFlight = 0;
  std::optional<std::int64_t> lastDeliveryAtMs;  // Unix ms of the last delivery received
  std::uint64_t historyDropped = 0;              // records the history could not keep up with
  bool historyStopped = false;                   // the history's writes fail for now; records wait
  // With --wait-for-server: deliveries waiting for their local server
  // (answer not yet sent), and those kept after their answer went out.
  std::size_t deliveriesWaiting = 0;
  std::size_t deliveriesHeld = 0;
};

class Daemon {
 public:
  // Starts the history and the page (a page that cannot start is no
  // failure: see pageProblem) and the rules watcher. `emitter` is the
  // console; it must outlive the daemon.
  Daemon(DaemonSettings settings, tunnel::Emitter& emitter);
  // Stops what is still running, in order.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Adds an observer of the tunnel's deliveries and state, told after the
  // daemon's own parts. Only before run(); it must outlive the daemon.
  void addObserver(tunnel::DeliveryObserver& observer);

  // Runs the tunnel until `stop` fires or the run fails for good, then
  // finishes the parts: the history writes its queue (within
  // historyWriteLimit) and the page and its file go. Once only.
  Result<void> run(std::stop_token stop);

  // Thread-safe.
  DaemonStatus status() const;

  // The page, when it started: its address and a warning when it can be
  // reached from other machines (empty otherwise).
  std::optional<std::string> pageURL() const;
  const std::string& pageWarning() const;
  // Why the page did not start (empty when it did or was not wanted).
  const std::string& pageProblem() const;
  // What the page shows: the history as it is written (nothing without a
  // history or a page).
  inspect::DeliverySource& deliveries();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zv::daemon
