#include "daemon/daemon.h"

#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "daemon/held_deliveries.h"
#include "daemon/arrival_check.h"
#include "daemon/history_observer.h"
#include "daemon/history_page_source.h"
#include "daemon/rules_watch.h"
#include "daemon/tunnel_status.h"
#include "history/recorder.h"
#include "inspect/memory_delivery_source.h"
#include "tunnel/run.h"

namespace zv::daemon {

namespace {

// Keeps what the page's status shows, from the tunnel's reports.
class StatusTracker final : public tunnel::DeliveryObserver {
 public:
  void deliveryReceived(const tunnel::ReceivedDelivery& d) override {
    std::lock_guard lock(mu_);
    ++status_.deliveriesInFlight;
    status_.lastDeliveryAtMs = d.receivedAtMs;
  }
  void deliveryFinished(tunnel::FinishedDelivery&) override {
    std::lock_guard lock(mu_);
    if (status_.deliveriesInFlight > 0) --status_.deliveriesInFlight;
  }
  void tunnelStateChanged(const tunnel::TunnelState& s) override {
    std::lock_guard lock(mu_);
    status_.tunnel = s;
    // Deliveries still out when the run ends are abandoned with it.
    if (s.phase == tunnel::TunnelState::Phase::stopped) status_.deliveriesInFlight = 0;
  }
  DaemonStatus snapshot() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  mutable std::mutex mu_;
  DaemonStatus status_;
};

// Tells each observer in turn.
class Fanout final : public tunnel::DeliveryObserver {
 public:
  void add(tunnel::DeliveryObserver& o) { observers_.push_back(&o); }
  void deliveryReceived(const tunnel::ReceivedDelivery& d) override {
    for (auto* o : observers_) o->deliveryReceived(d);
  }
  void deliveryFinished(tunnel::FinishedDelivery& d) override {
    for (auto* o : observers_) o->deliveryFinished(d);
  }
  void tunnelStateChanged(const tunnel::TunnelState& s) override {
    for (auto* o : observers_) o->tunnelStateChanged(s);
  }

 private:
  std::vector<tunnel::DeliveryObserver*> observers_;
};

void emitInfo(tunnel::Emitter& emitter, const std::string& line) {
  tunnel::Event e;
  e.Kind = tunnel::kinds::info;
  e.Message = line;
  emitter.Emit(e);
}

}  // namespace

// Declared in the order they start; they stop in the reverse one.
struct Daemon::Parts {
  Parts(DaemonSettings s, tunnel::Emitter& em) : settings(std::move(s)), emitter(em) {}

  DaemonSettings settings;
  tunnel::Emitter& emitter;
  api::MemoryCredentialStore memoryLogin;  // when no store is given
  StatusTracker status;
  // What the page shows of the tunnel and the deliveries in flight.
  inspect::LiveStatus liveStatus;
  PageStatusFeed pageStatus{liveStatus};
  Fanout fanout;  // what the tunnel run reports to
  Fanout added;   // observers attached from outside, told after the parts
  // Before the page and the history, which use them.
  std::optional<SecretsWatch> secrets;
  std::optional<SignatureChecker> signatures;
  // The page shows the history; without one it has nothing to show.
  inspect::MemoryDeliverySource nothingRecorded;
  std::unique_ptr<HistoryDeliverySource> pageSource;
  std::unique_ptr<inspect::InspectorRun> page;
  std::string pageWarning, pageProblem;
  // After the page's source: it announces what it writes there.
  mutable std::mutex recorderMu;  // status() reads the recorder from other threads
  std::unique_ptr<history::Recorder> recorder;
  std::optional<RecordingObserver> recording;
  std::optional<RulesWatcher> watcher;
  // After the recorder: what it answers and records as it stops goes there.
  std::shared_ptr<HeldDeliveries> held;
  bool ran = false;

  void startPage();
  void startHistory();
  void startWaiting();
  void finish();
};

void Daemon::Parts::startPage() {
  if (!settings.page.enabled) return;
  // Opened before the recorder's store, so that only one of them moves an
  // unusable file aside.
  if (settings.history.enabled) {
    constexpr auto unlimited = std::numeric_limits<std::int64_t>::max();
    auto store = history::Store::open(settings.history.path, {unlimited, unlimited}, [this](const std::string& line) {
      if (settings.startNotice) settings.startNotice(line);
    });
    if (store) {
      forward::LocalForwarder::Options replaying;
      replaying.extraCAs = settings.run.ExtraCAs;
      replaying.insecureTLS = settings.run.InsecureLocalTLS;
      pageSource = std::make_unique<HistoryDeliverySource>(std::move(*store), std::move(replaying));
      if (held) pageSource->setDeliverNow([h = held](const std::string& id) { return h->deliverNowFor(id); });
      if (secrets) pageSource->setSecrets([this] { return secrets->current(); });
    }
  }
  inspect::DeliverySource& deliveries =
      pageSource ? static_cast<inspect::DeliverySource&>(*pageSource) : nothingRecorded;
  // The page is a convenience: when it cannot start, the tunnel still runs.
  liveStatus.countDropsWith([this] {
    std::lock_guard lock(recorderMu);
    return recorder ? recorder->dropped() : 0;
  });
  if (held) {
    liveStatus.countHeldWith([h = held] {
      std::pair<std::int64_t, std::int64_t> counts{0, 0};
      for (const auto& w : h->waiting()) ++(w.heldID == 0 ? counts.first : counts.second);
      return counts;
    });
  }
  auto started =
      inspect::InspectorRun::start(deliveries, settings.page.address, settings.configDir, pageWarning, &liveStatus);
  if (started) {
    page = std::move(*started);
  } else {
    pageProblem = started.error().message();
  }
}

void Daemon::Parts::startHistory() {
  if (!settings.history.enabled) return;
  history::Recorder::Options o;
  o.path = settings.history.path;
  o.caps = settings.history.caps;
  o.notice = [this](const std::string& line) { emitInfo(emitter, line); };
  o.written = [page = pageSource.get()](const std::vector<history::Record>& rows) {
    if (page != nullptr) page->announce(rows);
  };
  auto made = std::make_unique<history::Recorder>(std::move(o));
  {
    // The page, already serving, reads the drop count through it.
    std::lock_guard lock(recorderMu);
    recorder = std::move(made);
  }
  RecordingObserver::SignatureSource verdicts;
  if (signatures) verdicts = [this](std::string_view id) { return signatures->take(id); };
  recording.emplace(*recorder, std::move(verdicts));
  fanout.add(*recording);
}

void Daemon::Parts::startWaiting() {
  if (!settings.waitForServer.enabled) return;
  HeldDeliveries::Options o;
  o.maxAge = settings.waitForServer.maxAge;
  o.maxCount = settings.waitForServer.maxCount;
  if (settings.history.enabled) o.historyPath = settings.history.path;
  o.caps = settings.history.caps;
  o.forwarding.extraHeaders = settings.run.ExtraHeaders;
  o.forwarding.extraCAs = settings.run.ExtraCAs;
  o.forwarding.insecureTLS = settings.run.InsecureLocalTLS;
  o.forwarding.maxInFlight = settings.run.MaxInFlight;
  held = std::make_shared<HeldDeliveries>(std::move(o), emitter);
  settings.run.WaitForServer = held;
}

// Nothing reports to the parts any more when this runs: the tunnel run
// has ended, or never started.
void Daemon::Parts::finish() {
  // Deliveries still waiting are answered and recorded while the recorder
  // is there to take them.
  if (held) held->stop();
  watcher.reset();
  const bool written = !recorder || recorder->flushWithin(settings.historyWriteLimit);
  page.reset();  // takes its file along
  std::lock_guard lock(recorderMu);
  if (!written) {
    // The store is stuck: the process is about to end, and waiting longer
    // would keep it from ending. What is still queued is given up.
    emitInfo(emitter, "history: stopped before the queue was written");
    (void)recorder.release();
  }
  recorder.reset();
}

Daemon::Daemon(DaemonSettings settings, tunnel::Emitter& emitter)
    : parts_(std::make_unique<Parts>(std::move(settings), emitter)) {
  Parts& p = *parts_;
  if (p.settings.rules.rules) p.settings.run.LiveRules = p.settings.rules.rules;
  if (p.settings.credentialStore == nullptr) p.settings.credentialStore = &p.memoryLogin;
  if (!p.settings.tunnel) {
    p.settings.tunnel = [store = p.settings.credentialStore](std::stop_token stop, const tunnel::Config& cfg,
                                                             api::Credentials& creds, tunnel::Emitter& em,
                                                             tunnel::DeliveryObserver& observer) {
      return tunnel::Run(stop, cfg, creds, *store, em, observer);
    };
  }
  // Held deliveries first: the page's "deliver now" reaches them.
  p.startWaiting();
  if (!p.settings.secretsPath.empty()) {
    p.secrets.emplace(p.settings.secretsPath, [&p](const std::string& line) { emitInfo(p.emitter, line); });
    p.signatures.emplace(*p.secrets, p.emitter);
    p.fanout.add(*p.signatures);
  }
  p.startPage();
  p.startHistory();
  p.fanout.add(p.status);
  p.fanout.add(p.pageStatus);
  p.fanout.add(p.added);
  if (p.settings.rules.rules) {
    p.watcher.emplace(p.settings.rules.path, p.settings.rules.loadedText, p.settings.rules.rules, emitter);
  }
}

Daemon::~Daemon() { parts_->finish(); }

void Daemon::addObserver(tunnel::DeliveryObserver& observer) { parts_->added.add(observer); }

Result<void> Daemon::run(std::stop_token stop) {
  Parts& p = *parts_;
  if (p.ran) return fail("the daemon has run already");
  p.ran = true;
  auto outcome = p.settings.tunnel(stop, p.settings.run, p.settings.credentials, p.emitter, p.fanout);
  p.finish();
  return outcome;
}

DaemonStatus Daemon::status() const {
  DaemonStatus s = parts_->status.snapshot();
  std::lock_guard lock(parts_->recorderMu);
  if (parts_->recorder) {
    s.historyDropped = parts_->recorder->dropped();
    s.historyStopped = parts_->recorder->stopped();
  }
  if (parts_->held) {
    for (const auto& w : parts_->held->waiting()) ++(w.heldID == 0 ? s.deliveriesWaiting : s.deliveriesHeld);
  }
  return s;
}

std::optional<std::string> Daemon::pageURL() const {
  if (!parts_->page) return std::nullopt;
  return parts_->page->server().url();
}

const std::string& Daemon::pageWarning() const { return parts_->pageWarning; }
const std::string& Daemon::pageProblem() const { return parts_->pageProblem; }

inspect::DeliverySource& Daemon::deliveries() {
  if (parts_->pageSource) return *parts_->pageSource;
  return parts_->nothingRecorded;
}

}  // namespace zv::daemon
