/*
 * Checks a whole inspector run: starting it brings up the server and writes the file that tells
 * others its address and token, and destroying it removes the file. The second test covers
 * listening beyond loopback.
 */
#include "inspect/inspector_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/platform/platform.h"
#include "inspect/memory_delivery_source.h"

namespace zv::inspect {
namespace {

class InspectorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zv-inspector-run-" + std::to_string(platform::processId()));
    // Clears what an earlier process with the same id may have left behind.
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
    // The zv directory does not exist yet, so start has to create it before writing the file.
    auto run = InspectorRun::start(source_, {"127.0.0.1:0", true}, (dir_ / "zv").string(), warning);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(warning, "");
    auto file = readInspectFile(path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->url, (*run)->server().url());
    EXPECT_EQ(file->token, (*run)->server().token());
    EXPECT_EQ(file->pid, platform::processId());
    // Uses the address read from the file, which must hold the port really chosen and not the 0
    // asked for.
    EXPECT_TRUE(inspectorAnswers(file->address, std::chrono::seconds(5)));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed when the run ends";
}

TEST_F(InspectorRunTest, BeyondLoopbackOnlyWhenAskedAndWithAWarning) {
  std::string warning;
  // The address is the same in both calls and only the flag differs: false is refused with a hint
  // at the option, true starts but fills in the warning.
  auto implicit = InspectorRun::start(source_, {"0.0.0.0:0", false}, dir_.string(), warning);
  ASSERT_FALSE(implicit);
  EXPECT_NE(implicit.error().message().find("--inspect-addr"), std::string::npos);

  auto given = InspectorRun::start(source_, {"0.0.0.0:0", true}, dir_.string(), warning);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_TRUE(warning.starts_with("warning: the inspector at http://0.0.0.0:")) << warning;
}

}  // namespace
}  // namespace zv::inspect
