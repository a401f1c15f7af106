/*
 * Starts real inspector runs over an in-memory delivery source and checks what each leaves on disk
 * and answers over its address. A folder under the temporary directory stands in for the user's
 * configuration: a run publishes its address there and serves the secret stored there. The tests
 * read that state back through the same helpers a client would use, then ask the page for its
 * status with the right or a wrong secret. A run ends when its object goes out of scope, so inner
 * blocks decide when its entry is removed.
 */
#include "inspect/inspector_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif
#include <thread>

#include "base/platform/platform.h"
#include "inspect/memory_delivery_source.h"
#include "inspect/owner_secret.h"

namespace zv::inspect {
namespace {

#ifdef _WIN32
// Wine's ntdll exports wine_get_version and the one from Windows does not, which tells the two
// apart. The answer matters only for the ACL check on the secret file.
bool runningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
bool runningUnderWine() { return false; }
#endif

class InspectorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, so it is emptied before as well as after each of them.
    dir_ = std::filesystem::temp_directory_path() / ("zv-inspector-run-" + std::to_string(platform::processId()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  MemoryDeliverySource source_;
};

TEST_F(InspectorRunTest, PublishesItsAddressAndTokenWhileItRuns) {
  std::string warning;
  const std::string path = inspectFilePath((dir_ / "zv").string());
  {
    // Port 0 lets the system pick a free port, so the real address is known only from the run or
    // from the published file.
    auto run = InspectorRun::start(source_, {"127.0.0.1:0", true}, (dir_ / "zv").string(), warning);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(warning, "");
    auto file = readInspectFile(path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->url, (*run)->server().url());
    EXPECT_EQ(file->pid, platform::processId());
    auto secret = loadOwnerSecret((dir_ / "zv").string());
    ASSERT_TRUE(secret);
    EXPECT_EQ((*run)->server().secret(), *secret) << "the run serves the user's stored secret";
    auto status = askPageStatus(file->address, *secret, std::chrono::seconds(5));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ((*status)["tunnel"]["state"], "no daemon");
    EXPECT_FALSE(askPageStatus(file->address, std::string(64, '0'), std::chrono::seconds(5)))
        << "a wrong secret is not this user's page";
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed when the run ends";
}

TEST_F(InspectorRunTest, ARunRemovesOnlyItsOwnEntry) {
  std::string warning;
  const std::string dir = (dir_ / "zv").string();
  const std::string path = inspectFilePath(dir);
  auto first = InspectorRun::start(source_, {"127.0.0.1:0", true}, dir, warning);
  ASSERT_TRUE(first);
  {
    auto second = InspectorRun::start(source_, {"127.0.0.1:0", true}, dir, warning);
    ASSERT_TRUE(second);
    // Puts the first run's address over the second's entry while both are alive. The process id is
    // the same for both, so the second can tell that the entry is not its own only by the address
    // or URL.
    ASSERT_TRUE(writeInspectFile(path, {(*first)->server().url(), (*first)->server().address(), platform::processId()}));
  }
  auto file = readInspectFile(path);
  ASSERT_TRUE(file) << "the second run left the first one's entry";
  EXPECT_EQ(file->url, (*first)->server().url());
}

TEST_F(InspectorRunTest, TheSecretIsKeptAcrossRunsUntilRotated) {
  const std::string dir = (dir_ / "zv").string();
  // The folder is still empty here, so the first load has to create the secret and the second has
  // to find it.
  auto a = loadOwnerSecret(dir);
  auto b = loadOwnerSecret(dir);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 64u);
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(ownerSecretPath(dir)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // Another account may not read it: its mode, on Windows its own ACL
  // (which Wine accepts but does not keep on this file system).
  if (!runningUnderWine()) {
    EXPECT_TRUE(platform::onlyOwnerMayRead(ownerSecretPath(dir)));
  }
  EXPECT_FALSE(platform::onlyOwnerMayRead(inspectFilePath(dir))) << "no such file";
  auto c = rotateOwnerSecret(dir);
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  EXPECT_EQ(*loadOwnerSecret(dir), *c);
}

TEST_F(InspectorRunTest, BeyondLoopbackOnlyWhenAskedAndWithAWarning) {
  std::string warning;
  // Both attempts use the same address and differ only in the flag: false is refused, true starts
  // with a warning.
  auto implicit = InspectorRun::start(source_, {"0.0.0.0:0", false}, dir_.string(), warning);
  ASSERT_FALSE(implicit);
  EXPECT_NE(implicit.error().message().find("--inspect-addr"), std::string::npos);

  auto given = InspectorRun::start(source_, {"0.0.0.0:0", true}, dir_.string(), warning);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_TRUE(warning.starts_with("warning: the inspector at http://0.0.0.0:")) << warning;
}

TEST_F(InspectorRunTest, ANewSecretLocksOutTheOldOneWhileTheRunGoesOn) {
  std::string warning;
  const std::string dir = (dir_ / "zv").string();
  auto run = InspectorRun::start(source_, {"127.0.0.1:0", true}, dir, warning);
  ASSERT_TRUE(run);
  // Copied before the rotation, since the server's own secret changes later.
  const std::string old = (*run)->server().secret();
  const std::string address = (*run)->server().address();
  ASSERT_TRUE(askPageStatus(address, old, std::chrono::seconds(5)));
  auto fresh = rotateOwnerSecret(dir);
  ASSERT_TRUE(fresh);
  bool switched = false;
  // The run picks up the rotation by itself after some delay. Up to 100 tries with 100 ms between
  // them allow about 10 s of pauses, and the first accepted answer ends the loop.
  for (int i = 0; i < 100 && !switched; ++i) {
    switched = askPageStatus(address, *fresh, std::chrono::seconds(5)).has_value();
    if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(switched) << "the run took the new secret";
  EXPECT_FALSE(askPageStatus(address, old, std::chrono::seconds(5))) << "the old one opens nothing any more";
}

}  // namespace
}  // namespace zv::inspect
