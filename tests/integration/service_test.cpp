// The background service end to end: the real zendrova drives the schtasks
// and setx stand-ins (first on PATH), which really start `listen` detached;
// that daemon connects to the test relay and writes the service log.
#include <filesystem>
#include <thread>

#include "base/platform/platform.h"
#include "base/text.h"
#include "cli/background/task_scheduler.h"
#include "integration/tunnel_fixture.h"
#include "support/program_paths.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// How the error for a missing schtasks writes the name of the search path on this platform.
constexpr const char* kPathVariableText = "%PATH%";
#else
constexpr const char* kPathVariableText = "$PATH";
#endif

// A text as a JSON string (Windows paths hold backslashes).
std::string jsonText(const std::string& text) { return nlohmann::json(text).dump(); }

class ServiceTest : public TunnelTest {
 protected:
  ServiceTest() {
    // The program looks the tools up by name, so the copies carry the real names with the
    // platform's suffix. copy_file takes the permissions along, so they stay executable, and a
    // test can delete its copy without touching the built one.
    fs::copy_file(ZV_SCHTASKS_BINARY, schtasksPath());
    fs::copy_file(ZV_SETX_BINARY, bin.file("setx" + std::string(platform::executableSuffix())));
  }

  // Every daemon started here ends with the test, also when it failed.
  ~ServiceTest() override { killDaemons(); }

  std::string schtasksPath() const { return bin.file("schtasks" + std::string(platform::executableSuffix())); }

  // Built anew for each command, so a change to failingVerb or to the files in bin takes effect
  // with the next call of zv().
  std::map<std::string, std::optional<std::string>> env() const {
    auto vars = home.env();
    // One search path, whatever the letter case of its name here.
    for (const auto& [name, value] : currentEnvironment()) {
      // Windows often spells the name Path, and leaving it beside PATH would give the child two.
      // The removal has to come before PATH is set below, or it would undo that.
      if (asciiLower(name) == "path") vars[name] = std::nullopt;
    }
#ifdef _WIN32
    // The stand-ins alone: Wine's own schtasks and setx are stubs.
    vars["PATH"] = bin.path();
#else
    vars["PATH"] = bin.path() + ":" + platform::getEnv("PATH");
#endif
    vars["ZV_STANDIN_STATE"] = standinState.path();
    if (!failingVerb.empty()) vars["ZV_STANDIN_FAIL"] = failingVerb;
    return vars;
  }

  // Runs one command to its end. Passing installPath() as program makes an update start from the
  // installed copy, which is then not copied onto itself.
  RunResult zv(std::vector<std::string> args, std::string program = ZV_BINARY) const {
    RunOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env = env();
    return runProgram(o);
  }

  std::string appData(const std::string& rel) const { return home.localAppData.file(rel); }
  std::string installPath() const { return appData("zendrova/zendrova.exe"); }
  std::string configPath() const { return appData("zv/config.json"); }
  std::string logPath() const { return appData("zv/zv.log"); }
  std::string xmlPath() const { return appData("zv/zv-task.xml"); }
  // 0 stands for no such process; the waiting and killing below rely on that.
  int daemonPid() const { return platform::findProcessByExecutable(installPath()); }

  std::vector<std::string> targetFlags() const {
    return {"--host", "127.0.0.1", "--port", std::to_string(local.port())};
  }

  // Waits until no process runs the installed program; false on time-out.
  bool waitNoDaemon(std::chrono::milliseconds timeout) const {
    // steady_clock keeps the wait independent of changes to the system time. The process is looked
    // for before the deadline is checked, so even a time-out of zero takes one look.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (daemonPid() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Looks again after each kill, because a process can stay visible for a moment and more than one
  // may be running. 100 rounds with 20 ms between them end after about two seconds, so a process
  // that will not go cannot hang the destructor.
  void killDaemons() {
    for (int i = 0; i < 100; ++i) {
      int pid = daemonPid();
      if (pid == 0) return;
      killProcess(pid);
      std::this_thread::sleep_for(20ms);
    }
  }

  // Members are destroyed after the destructor's body has run, so the daemons are killed before
  // this directory, standinState and the base class's home go away.
  TempDir bin;
  TempDir standinState;
  std::string failingVerb;  // the schtasks call the stand-in fails, as /Create
};

TEST_F(ServiceTest, FirstInstallRunsTheDaemonWhichTheServiceCommandsControl) {
  storeLogin();
  // A name with a blank and endpoints with '&' need quoting and escaping on their way to the daemon.
  auto flags = targetFlags();
  flags.insert(flags.end(), {"--name", "Dev Box", "--endpoints", "a&b,c"});
  flags.insert(flags.begin(), "install");
  auto r = zv(flags);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "  Copying binary to " + installPath() + "... done\n  Saving config to " + configPath() +
                       "... done\n  Registering service... done\n  Starting service... done\n\n"
                       "  Webhooks will be forwarded to http://127.0.0.1:" +
                       std::to_string(local.port()) + "\n  Logs: " + logPath() + "\n");
  EXPECT_EQ(r.err, "");
  // The installed program must be a byte for byte copy of the one that ran the install.
  EXPECT_EQ(readWholeFile(installPath()), readWholeFile(ZV_BINARY));
  if (hasPermissionBits()) {
    EXPECT_EQ(fileMode(installPath()), 0755u);
    EXPECT_EQ(fileMode(configPath()), 0600u);
    EXPECT_EQ(fileMode(xmlPath()), 0600u);
  }
  EXPECT_EQ(readWholeFile(configPath()), "{\n  \"port\": " + std::to_string(local.port()) +
                                             ",\n  \"host\": \"127.0.0.1\",\n  \"name\": \"Dev Box\",\n"
                                             "  \"endpoints\": \"a\\u0026b,c\",\n  \"server_url\": \"" +
                                             relay.url() + "\",\n  \"log_file\": " + jsonText(logPath()) +
                                             ",\n  \"binary_path\": " + jsonText(installPath()) + "\n}");
  // Calling the renderer with the expected values shows that install passed the right ones. The
  // search below checks the rendering itself, which this comparison cannot.
  EXPECT_EQ(readWholeFile(xmlPath()),
            cli::renderTaskXML({installPath(), local.port(), "127.0.0.1", "Dev Box", "a&b,c",
                                home.localAppData.file("zendrova")}));
  // "Dev Box" holds a blank and gets quotes, which XML writes as &quot;. a&b,c has no blank, so it
  // goes without quotes and only its "&" is escaped.
  EXPECT_NE(readWholeFile(xmlPath()).find(
                "<Arguments>listen --port " + std::to_string(local.port()) +
                " --host 127.0.0.1 --name &quot;Dev Box&quot; --endpoints a&amp;b,c</Arguments>"),
            std::string::npos);

  // The daemon runs detached, in service mode, with the values as written.
  auto p = peer();
  ASSERT_TRUE(p);
  auto up = p->upgradeRequest();
  // The quotes are gone again and the blank is still there, so the name came through the task's
  // argument line as one value.
  EXPECT_EQ(up.header("X-Daemon-Name"), "Dev Box");
  // Unescaped, the "&" would end the value in the query; as %26 it stays part of the endpoint
  // list.
  EXPECT_NE(up.target.find("endpoints=a%26b%2Cc"), std::string::npos) << up.target;
  p->send(deliverMessage("dlv_svc", "POST", "/hook", "{}").dump());
  ASSERT_TRUE(local.waitForRequests(1, 10s));
  int pid = daemonPid();
  ASSERT_NE(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The request can reach the local server before the daemon has logged its outcome, so the log is
  // read again until the line is there or ten seconds have passed. The loop itself does not fail;
  // the checks after it do, and they show the log.
  while (readWholeFile(logPath()).find("[delivered]") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::string log = readWholeFile(logPath());
  EXPECT_NE(log.find("Forwarding webhooks to http://127.0.0.1:" + std::to_string(local.port()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[delivered] POST /hook -> 200"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  // Common to the running and the stopped status; only the first line and the Page line differ.
  const std::string details = "Binary:  " + installPath() + "\nForward: http://127.0.0.1:" +
                              std::to_string(local.port()) + "\nLogs:    " + logPath() + "\n";
  // The running service's page: the address its process recorded.
  auto withPage = [&](int daemon) {
    const std::string page = readWholeFile(home.localAppData.file("zv/inspect.json"));
    // 8 is the length of the text searched for, from the quote before url to the quote that opens
    // the value. The address therefore starts at this position and ends before the next quote. The
    // file is read on each call because a restarted daemon records its address anew.
    const auto at = page.find("\"url\": \"") + 8;
    return "Status:  running (PID " + std::to_string(daemon) + ")\n" + details + "Page:    " +
           page.substr(at, page.find('"', at) - at) + "\n";
  };
  r = zv({"service", "status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, withPage(pid));

  r = zv({"service", "stop"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping service... done\n");
  EXPECT_TRUE(waitNoDaemon(10s));
  // The relay must see the connection end too, not only the process disappear.
  EXPECT_TRUE(p->waitClosed(10s));
  r = zv({"service", "status"});
  EXPECT_EQ(r.out, "Status:  stopped\n" + details);

  // Restart of a stopped task still starts it; a second start while it runs is ignored.
  r = zv({"service", "restart"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Restarting service... done\n");
  // Connections are counted from 0, so this waits for the second one, made by the restarted
  // daemon.
  ASSERT_TRUE(peer(1));
  int restarted = daemonPid();
  EXPECT_NE(restarted, 0);
  r = zv({"service", "start"});
  EXPECT_EQ(r.out, "Starting service... done\n");
  EXPECT_EQ(daemonPid(), restarted);
  r = zv({"service", "status"});
  EXPECT_EQ(r.out, withPage(restarted));

  r = zv({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "  Stopping service... done\n  Removing service registration... done\n\n"
            "  Service uninstalled. Binary and config preserved.\n"
            "  Use --purge to also remove binary, config, and logs.\n");
  EXPECT_TRUE(waitNoDaemon(10s));
  // Only the task document goes with the registration; the program and its configuration stay
  // unless --purge is given.
  EXPECT_FALSE(fs::exists(xmlPath()));
  EXPECT_TRUE(fs::exists(installPath()));
  EXPECT_TRUE(fs::exists(configPath()));

  r = zv({"service", "status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Status:  not installed\n");
  // For status a missing service is an answer, with exit code 0. These three cannot do their work
  // without one, so they fail and print nothing to standard output.
  for (const char* verb : {"start", "stop", "restart"}) {
    r = zv({"service", verb});
    EXPECT_EQ(r.exitCode, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_TRUE(r.err.starts_with("Error: service not installed; run 'zendrova install' first\n")) << r.err;
  }
}

TEST_F(ServiceTest, ReinstallFromTheInstalledProgramKeepsTheStoredSettings) {
  storeLogin();
  auto flags = targetFlags();
  flags.insert(flags.end(), {"--name", "box", "--endpoints", "a,b"});
  flags.insert(flags.begin(), "install");
  ASSERT_EQ(zv(flags).exitCode, 0);
  ASSERT_TRUE(peer());
  int first = daemonPid();
  // With 0 stored here, the comparison at the end would pass for whatever daemon was running.
  ASSERT_NE(first, 0);

  // Only the port is given: host, name, endpoints and log stay as stored.
  auto r = zv({"install", "--port", "9000"}, installPath());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The order matters to the reader of the output: the old daemon is stopped before the
  // configuration is written, and the copy is skipped because the running program is the installed
  // one.
  EXPECT_TRUE(r.out.starts_with("Existing installation detected, updating...\n  Stopping service... done\n"
                                "  Binary already at " +
                                installPath() + " (skipping copy)\n  Saving config to "))
      << r.out;
  EXPECT_NE(r.out.find("  Webhooks will be forwarded to http://127.0.0.1:9000\n"), std::string::npos) << r.out;
  auto cfg = parseOrdered(readWholeFile(configPath()));
  EXPECT_EQ(cfg["port"], 9000);
  EXPECT_EQ(cfg["host"], "127.0.0.1");
  EXPECT_EQ(cfg["name"], "box");
  EXPECT_EQ(cfg["endpoints"], "a,b");
  EXPECT_EQ(cfg["log_file"], logPath());
  // box holds no blank, so it stands without the quotes that "Dev Box" gets.
  EXPECT_NE(readWholeFile(xmlPath()).find("<Arguments>listen --port 9000 --host 127.0.0.1 --name box "
                                          "--endpoints a,b</Arguments>"),
            std::string::npos);
  // The old daemon was stopped and a new one started with the new settings.
  ASSERT_TRUE(peer(1));
  EXPECT_NE(daemonPid(), first);
}

// storeLogin() is left out on purpose. The login has to be checked before the first step, or a
// refused install would leave a program or a configuration behind.
TEST_F(ServiceTest, InstallWithoutLoginChangesNothing) {
  auto r = zv({"install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: not logged in; run 'zendrova login' first\n")) << r.err;
  EXPECT_FALSE(fs::exists(installPath()));
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_TRUE(fs::is_empty(standinState.path()));
}

TEST_F(ServiceTest, PurgeRemovesEveryFileAndCountsMissingOnesAsDone) {
  storeLogin();
  auto flags = targetFlags();
  flags.insert(flags.begin(), "install");
  ASSERT_EQ(zv(flags).exitCode, 0);
  ASSERT_TRUE(peer());
  // An older log beside the current one. Purge must remove it as well, although its output names
  // only the current log.
  writeWholeFile(logPath() + ".1", "old log\n");

  auto r = zv({"uninstall", "--purge"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "  Stopping service... done\n  Removing service registration... done\n  Removing binary " +
                       installPath() + "... done\n  Removing config " + configPath() + "... done\n  Removing log " +
                       logPath() + "... done\n\n  Fully purged.\n");
  EXPECT_TRUE(waitNoDaemon(10s));
  for (const auto& f : {installPath(), configPath(), logPath(), logPath() + ".1", xmlPath()}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  // Purge covers the service alone: the login and the zendrova directory stay.
  EXPECT_TRUE(fs::exists(credentialsPath()));
  EXPECT_TRUE(fs::exists(home.localAppData.file("zendrova")));

  // Nothing left: the binary line is skipped, the others count as done.
  r = zv({"uninstall", "--purge"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Service is not installed.\n  Removing config " + configPath() + "... done\n  Removing log " +
                       logPath() + "... done\n\n  Fully purged.\n");
  r = zv({"uninstall"});
  EXPECT_EQ(r.out, "Service is not installed.\n");
}

TEST_F(ServiceTest, FailingTaskSchedulerCallsReportTheToolsOwnWords) {
  storeLogin();
  struct Case {
    std::string failingVerb;  // the schtasks call that fails
    std::vector<std::string> command;
    // A piece of standard output. Where error is not empty, the output must also end with it.
    std::string out;
    // Follows "Error: "; empty where the command only warns and still exits with 0.
    std::string error;
  };
  const std::string port = std::to_string(local.port());
  // The order counts, because each case works on what the one before left. The failed /Create
  // saves the configuration but registers no task; the second install registers it and fails only
  // at /Run. start, stop and uninstall then have a task to work on.
  const std::vector<Case> cases{
      {"/Create", {"install", "--host", "127.0.0.1", "--port", port},
       "  Saving config to " + configPath() + "... done\n  Registering service... ",
       "register service: register task: ERROR: Access is denied.: exit status 5"},
      {"/Run", {"install", "--host", "127.0.0.1", "--port", port},
       "  Registering service... done\n  Starting service... ",
       "start service: start task: ERROR: Access is denied.: exit status 5"},
      {"/Run", {"service", "start"}, "Starting service... ", "start task: ERROR: Access is denied.: exit status 5"},
      {"/End", {"service", "stop"}, "Stopping service... ", "stop task: ERROR: Access is denied.: exit status 5"},
      {"/Delete", {"uninstall"}, "  Removing service registration... warning: delete task: ERROR: Access is denied.: exit status 5\n", ""},
  };
  for (const auto& c : cases) {
    failingVerb = c.failingVerb;
    auto r = zv(c.command);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.failingVerb << "\n" << r.out;
    // uninstall treats a failing /Delete as a warning on standard output and goes on, so it alone
    // succeeds here.
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;  // the step's line stays unfinished
      EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
    }
  }
  // The failed /Delete kept the task and its document.
  EXPECT_TRUE(fs::exists(xmlPath()));

  // Without schtasks there is no task, and registering reports why the tool did not start.
  failingVerb.clear();
  fs::remove(schtasksPath());
  // A tool that cannot be started counts as no task, even though the task document from the failed
  // uninstall still exists.
  EXPECT_EQ(zv({"service", "status"}).out, "Status:  not installed\n");
  auto r = zv({"install", "--host", "127.0.0.1", "--port", port});
  EXPECT_EQ(r.exitCode, 1);
  // schtasks did not run and so has no words of its own. Their place in the message stays empty,
  // which is why two colons follow each other.
  EXPECT_TRUE(r.err.starts_with(
      "Error: register service: register task: : exec: \"schtasks\": executable file not found in " +
      std::string(kPathVariableText) + "\n"))
      << r.err;
}

TEST_F(ServiceTest, InstallStoresTheForwardingFlagsAndTheServiceUsesThem) {
  storeLogin();
  // /svc is a base path that the delivery's own path is added to: /hook must arrive at /svc/hook.
  const std::string target = "http://127.0.0.1:" + std::to_string(local.port()) + "/svc";
  auto r = zv({"install", "--forward-to", target, "-H", "X-Token: abc123", "--json", "--name", "box",
               "--max-in-flight", "8"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n  Webhooks will be forwarded to " + target + "\n"), std::string::npos) << r.out;
  const std::string config = readWholeFile(configPath());
  // The closing brace is part of the text searched for, so these settings must come last in the
  // file and in this order.
  EXPECT_NE(config.find("\"forward_to\": \"" + target + "\",\n  \"headers\": [\n    \"X-Token: abc123\"\n  ],\n"
                        "  \"json\": true,\n  \"max_in_flight\": 8\n}"),
            std::string::npos)
      << config;
  // The header may be a credential: it stays in the private configuration.
  const std::string xml = readWholeFile(xmlPath());
  EXPECT_NE(xml.find("<Arguments>listen --forward-to " + target + " --name box --json --max-in-flight 8</Arguments>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("abc123"), std::string::npos);

  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("dlv_fwd", "POST", "/hook", "{}").dump());
  ASSERT_TRUE(local.waitForRequests(1, 10s));
  EXPECT_EQ(local.requests()[0].target, "/svc/hook");
  // The header is not on the task's command line, so its arrival shows that the daemon took it
  // from the configuration.
  EXPECT_EQ(local.requests()[0].header("X-Token"), "abc123");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // With --json the log holds JSON lines, so the wait looks for the kind field and not for
  // [delivered].
  while (readWholeFile(logPath()).find("\"kind\":\"delivered\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(readWholeFile(logPath()).find("\"kind\":\"delivered\""), std::string::npos) << readWholeFile(logPath());

  r = zv({"service", "status"});
  EXPECT_NE(r.out.find("\nForward: " + target + "\n"), std::string::npos) << r.out;

  // An update without the flags keeps them; --host/--port given go back to host and port.
  r = zv({"install", "--name", "box2"}, installPath());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(readWholeFile(configPath()).find("\"forward_to\": \"" + target + "\""), std::string::npos);
  r = zv({"install", "--port", "9000"}, installPath());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // None of the installs here named a host, so the address falls back to localhost.
  EXPECT_NE(r.out.find("  Webhooks will be forwarded to http://localhost:"), std::string::npos) << r.out;
  const std::string updated = readWholeFile(configPath());
  // The key must be gone altogether, so that an old target cannot stand beside the new port.
  EXPECT_EQ(updated.find("forward_to"), std::string::npos) << updated;
  // Headers, json and max_in_flight do not depend on the choice of target and stay as stored,
  // though this update named none of them.
  EXPECT_NE(updated.find("\"headers\": [\n    \"X-Token: abc123\"\n  ],\n  \"json\": true,\n  \"max_in_flight\": 8\n}"),
            std::string::npos)
      << updated;
  EXPECT_NE(readWholeFile(xmlPath()).find("<Arguments>listen --port 9000 --host "), std::string::npos);
}

}  // namespace
}  // namespace zv::test
