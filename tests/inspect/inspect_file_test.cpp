/*
 * Checks the life of the file that tells where a running inspector listens: the guard writes it on
 * construction, readInspectFile reads it back, and the guard's destructor removes it unless
 * another run has replaced it.
 */
#include "inspect/inspect_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/platform/platform.h"

namespace zv::inspect {
namespace {

TEST(InspectFileTest, WrittenPrivatelyReadBackAndRemovedWithTheGuard) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zv-inspect-file-" + std::to_string(platform::processId()));
  std::filesystem::create_directories(dir);
  const std::string path = inspectFilePath(dir.string());
  const InspectFile file{"http://127.0.0.1:4040/", "127.0.0.1:4040", 1234};
  {
    InspectFileGuard guard(path, file);
    ASSERT_TRUE(guard.written());
#ifndef _WIN32
    // Masking with `all` leaves the nine permission bits, which must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    auto back = readInspectFile(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->url, file.url);
    EXPECT_EQ(back->address, file.address);
    EXPECT_EQ(back->pid, 1234);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto missing = readInspectFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());

  // Another run's entry written meanwhile stays when this guard goes.
  {
    InspectFileGuard guard(path, file);
    ASSERT_TRUE(writeInspectFile(path, {"http://127.0.0.1:4041/", "127.0.0.1:4041", 99}));
  }
  // The guard of pid 1234 is gone by now, yet the entry of pid 99 is still there.
  auto other = readInspectFile(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->pid, 99);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::inspect
