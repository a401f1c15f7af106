// `install`, `uninstall` and `service` run in-process with a fake service
// manager and a state store in memory.
#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "cli/fake_context.h"
#include "support/run_binary.h"

namespace zv::cli::fakes {
namespace {

// Gives each test its own context, with the install path set to the running test binary. Install
// then finds the program in place and prints the skipping line instead of copying a file.
class ServiceCommands : public ::testing::Test {
 protected:
  // The program file is already where it would be installed, so that
  // nothing is copied.
  void SetUp() override {
    auto self = platform::executablePath();
    ASSERT_TRUE(self);
    // Symlinks are resolved so that the stored path names the real file rather than a link to it.
    auto resolved = platform::resolveSymlinks(*self);
    ASSERT_TRUE(resolved);
    t.store.installPath = *resolved;
  }

  TestContext t;
};

TEST_F(ServiceCommands, InstallSavesTheConfigurationRegistersAndStarts) {
  t.logIn();
  // The output fixes the order of the steps: program file, configuration, registration, start. The
  // configuration is saved before the service that depends on it is registered.
  ASSERT_TRUE(t.run({"install", "--port", "3000", "--host", "127.0.0.1", "--name", "Dev Box"}));
  EXPECT_EQ(t.out.text(), "  Binary already at " + t.store.installPath +
                              " (skipping copy)\n"
                              "  Saving config to /state/zv/config.json... done\n"
                              "  Registering service... done\n"
                              "  Starting service... done\n"
                              "\n  Webhooks will be forwarded to http://127.0.0.1:3000\n"
                              "  Logs: /state/zv/zv.log\n");
  EXPECT_EQ(t.service.calls, (std::vector<std::string>{"register", "start"}));
  ASSERT_TRUE(t.store.serviceConfig);
  EXPECT_EQ(t.store.serviceConfig->Port, 3000);
  EXPECT_EQ(t.store.serviceConfig->Host, "127.0.0.1");
  EXPECT_EQ(t.store.serviceConfig->Name, "Dev Box");
  // The server address is not among the arguments, yet it must end up in the saved configuration.
  EXPECT_EQ(t.store.serviceConfig->ServerURL, "http://relay.test");
  EXPECT_EQ(t.store.serviceConfig->BinaryPath, t.store.installPath);
  // The manager must be handed the same settings that were saved, not defaults.
  ASSERT_TRUE(t.service.registeredConfig);
  EXPECT_EQ(t.service.registeredConfig->Port, 3000);
}

TEST_F(ServiceCommands, InstallStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    bool loggedIn;
    std::vector<std::string> args;
    // Names the failure field of the fake manager to set for this case. It is null where install
    // must fail before it reaches the manager, which the empty list of calls then proves.
    std::optional<Error> FakeService::*failure;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"no login", false, {"install"}, nullptr, "not logged in; run 'zendrova login' first", {}},
      {"bad target", true, {"install", "--forward-to", "ftp://x"}, nullptr, "invalid --forward-to URL \"ftp://x\"", {}},
      {"register", true, {"install"}, &FakeService::registerFailure, "register service: access denied", {"register"}},
      {"start", true, {"install"}, &FakeService::startFailure, "start service: access denied", {"register", "start"}},
  };
  for (const auto& c : cases) {
    // A fresh context for each case keeps logins, injected failures and recorded calls from
    // leaking into the next one.
    TestContext fresh;
    fresh.store.installPath = t.store.installPath;
    if (c.loggedIn) fresh.logIn();
    if (c.failure != nullptr) fresh.service.*c.failure = Error("access denied");
    auto r = fresh.run(c.args);
    ASSERT_FALSE(r) << c.name;
    // Just the start of the message is compared, so a cause may follow the expected text.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    // The call that fails is recorded as well: with a failing start the list is register, start,
    // and with a failing register no start follows.
    EXPECT_EQ(fresh.service.calls, c.calls) << c.name;
  }
}

TEST_F(ServiceCommands, ServiceStatusReportsWhatTheManagerKnows) {
  struct Case {
    bool registered;
    ServiceStatus status;
    std::string want;
  } cases[] = {
      {false, {}, "Status:  not installed\n"},
      {true, {true, 4242, "/opt/zv", "/var/zv.log", "localhost", 8080},
       "Status:  running (PID 4242)\nBinary:  /opt/zv\nForward: http://localhost:8080\nLogs:    /var/zv.log\n"
       "Page:    http://127.0.0.1:4040/\n"},
      {true, {false, 0, "", "", "localhost", 8080, "https://localhost:8443/hooks"},
       "Status:  stopped\nForward: https://localhost:8443/hooks\n"},
      {true, {}, "Status:  stopped\n"},
  };
  for (const auto& c : cases) {
    t.service.registered = c.registered;
    t.service.status = c.status;
    ASSERT_TRUE(t.run({"service", "status"}));
    EXPECT_EQ(t.out.text(), c.want);
  }
  t.service.registered = true;
  t.service.statusFailure = Error("query task: exit status 1");
  auto r = t.run({"service", "status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query task: exit status 1");
}

TEST_F(ServiceCommands, StartStopAndRestartNeedARegisteredTask) {
  struct Case {
    std::string verb;
    std::string progress;
    std::vector<std::string> calls;
  } cases[] = {
      {"start", "Starting service... done\n", {"start"}},
      {"stop", "Stopping service... done\n", {"stop"}},
      {"restart", "Restarting service... done\n", {"stop", "start"}},
  };
  for (const auto& c : cases) {
    // The same context runs the verb twice, first unregistered and then registered. The recorded
    // calls are compared after both runs, so they also prove that the refused run never reached
    // the manager.
    TestContext fresh;
    auto r = fresh.run({"service", c.verb});
    ASSERT_FALSE(r) << c.verb;
    EXPECT_EQ(r.error().message(), "service not installed; run 'zendrova install' first");
    EXPECT_EQ(fresh.out.text(), "");

    fresh.service.registered = true;
    ASSERT_TRUE(fresh.run({"service", c.verb})) << c.verb;
    EXPECT_EQ(fresh.out.text(), c.progress);
    // Restart is made of a stop followed by a start, but it reports them as one line of progress.
    EXPECT_EQ(fresh.service.calls, c.calls) << c.verb;
  }
  // A failed action leaves its line unfinished.
  t.service.registered = true;
  // The progress text is printed before the action and "done" after it succeeds, so a failure
  // leaves the text without its ending or newline.
  t.service.startFailure = Error("start task: exit status 1");
  auto r = t.run({"service", "start"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start task: exit status 1");
  EXPECT_EQ(t.out.text(), "Starting service... ");
}

TEST_F(ServiceCommands, UninstallKeepsFilesUnlessPurged) {
  // Nothing to uninstall is not an error: the command succeeds and makes no call to the manager.
  ASSERT_TRUE(t.run({"uninstall"}));
  EXPECT_EQ(t.out.text(), "Service is not installed.\n");
  EXPECT_TRUE(t.service.calls.empty());

  t.service.registered = true;
  // A failed unregister becomes a warning on its progress line. The command carries on and still
  // succeeds, as the assertion on the next line requires.
  t.service.unregisterFailure = Error("delete task: exit status 1");
  ASSERT_TRUE(t.run({"uninstall"}));
  EXPECT_EQ(t.out.text(),
            "  Stopping service... done\n"
            "  Removing service registration... warning: delete task: exit status 1\n"
            "\n  Service uninstalled. Binary and config preserved.\n"
            "  Use --purge to also remove binary, config, and logs.\n");
  EXPECT_EQ(t.service.calls, (std::vector<std::string>{"stop", "unregister"}));
}

TEST_F(ServiceCommands, PurgeRemovesTheStoredFiles) {
  zv::test::TempDir dir;
  TestContext p;
  // Purging deletes real files, so the store's folder is moved into a temporary directory that
  // belongs to this test.
  p.store.folder = dir.path();
  // The rotated log zv.log.1 must go along with zv.log, although the expected output has no line
  // of its own for it.
  for (const char* name : {"zendrova", "zv.log", "zv.log.1"}) zv::test::writeWholeFile(dir.file(name), "x");
  p.store.serviceConfig.emplace();
  p.store.serviceConfig->BinaryPath = dir.file("zendrova");
  p.store.serviceConfig->LogFile = dir.file("zv.log");
  zv::test::writeWholeFile(p.store.serviceConfigPath(), "{}");
  p.service.registered = true;
  ASSERT_TRUE(p.run({"uninstall", "--purge"}));
  EXPECT_EQ(p.out.text(), "  Stopping service... done\n"
                          "  Removing service registration... done\n"
                          "  Removing binary " + dir.file("zendrova") + "... done\n"
                          "  Removing config " + p.store.serviceConfigPath() + "... done\n"
                          "  Removing log " + dir.file("zv.log") + "... done\n"
                          "\n  Fully purged.\n");
  // The output alone would not prove the deletion, so each file must also fail to open,
  // config.json included.
  for (const char* name : {"zendrova", "zv.log", "zv.log.1", "config.json"}) {
    EXPECT_FALSE(platform::readFile(dir.file(name))) << name;
  }
}

}  // namespace
}  // namespace zv::cli::fakes
