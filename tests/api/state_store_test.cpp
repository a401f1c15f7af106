/*
 * Checks where the login and the service configuration are stored, the exact bytes and permissions
 * of the files, and what is reported when they are missing, damaged or cannot be written. Each
 * test gets two fresh folders, which HOME and LOCALAPPDATA are pointed at, and the path functions
 * read these variables when called. Saving and loading are checked against the raw file as well as
 * against each other, because a round trip alone would not notice a changed format.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "api/config.h"
#include "api/credentials.h"
#include "support/run_binary.h"

namespace zv::api {
namespace {

using test::fileMode;
using test::readWholeFile;
using test::TempDir;
using test::writeWholeFile;

// The variables are set directly and not restored afterwards. That works because SetUp runs before
// each test and overwrites both, even after a test that removed HOME.
class StateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("LOCALAPPDATA", appData.path().c_str(), 1);
  }
  TempDir home, appData;
};

TEST_F(StateStore, PathsFollowLocalAppDataButCredentialsStayUnderHome) {
  EXPECT_EQ(ConfigDir(), appData.path() + "/zv");
  EXPECT_EQ(ServiceConfigPath(), appData.path() + "/zv/config.json");
  EXPECT_EQ(DefaultLogPath(), appData.path() + "/zv/zv.log");
  EXPECT_EQ(DefaultInstallPath(), appData.path() + "/zendrova/zendrova.exe");
  EXPECT_EQ(CredentialsPath(), home.path() + "/.config/zv/credentials.json");

  ::setenv("LOCALAPPDATA", "", 1);
  // An empty LOCALAPPDATA counts as not set, and the paths fall back to the home folder.
  EXPECT_EQ(ConfigDir(), home.path() + "/.config/zv");
  EXPECT_EQ(DefaultInstallPath(), home.path() + "/zendrova/zendrova.exe");
  ::unsetenv("HOME");
  // Without HOME the result is a relative path, not an error and not a path that starts at the
  // root.
  EXPECT_EQ(CredentialsPath(), ".config/zv/credentials.json");
}

TEST_F(StateStore, CredentialsFileIsByteExactWithModes) {
  // The last field, the daemon id, is empty, so its key must not appear in the file.
  Credentials c{"at", "rt", "2026-01-02T03:04:05Z", "t1", "https://s", ""};
  ASSERT_TRUE(SaveCredentials(c));
  // Two spaces of indentation, a fixed order of keys and no line break at the end are all part of
  // the format.
  EXPECT_EQ(readWholeFile(CredentialsPath()),
            "{\n  \"access_token\": \"at\",\n  \"refresh_token\": \"rt\",\n  \"expires_at\": "
            "\"2026-01-02T03:04:05Z\",\n  \"tenant_id\": \"t1\",\n  \"server_url\": \"https://s\"\n}");
  EXPECT_EQ(fileMode(CredentialsPath()), 0600u);
  EXPECT_EQ(fileMode(home.path() + "/.config/zv"), 0700u);
  // The parent folder is private as well, because saving had to create it in the fresh home.
  EXPECT_EQ(fileMode(home.path() + "/.config"), 0700u);

  c.DaemonID = "d-1";
  ASSERT_TRUE(SaveCredentials(c));
  // The optional key comes last, so only the end of the file differs from the first version.
  EXPECT_TRUE(readWholeFile(CredentialsPath()).ends_with(",\n  \"daemon_id\": \"d-1\"\n}"));
  EXPECT_EQ(LoadCredentials().value(), c);
}

TEST_F(StateStore, EmptyCredentialsStillWriteFiveKeys) {
  // Five keys are written even when empty; daemon_id is the only one left out.
  ASSERT_TRUE(SaveCredentials({}));
  EXPECT_EQ(readWholeFile(CredentialsPath()),
            "{\n  \"access_token\": \"\",\n  \"refresh_token\": \"\",\n  \"expires_at\": \"\",\n  \"tenant_id\": "
            "\"\",\n  \"server_url\": \"\"\n}");
}

TEST_F(StateStore, ExistingFileKeepsItsMode) {
  // The file has to exist before the save, since this is about rewriting and not creating.
  writeWholeFile(CredentialsPath(), "{}");
  ::chmod(CredentialsPath().c_str(), 0640);
  ASSERT_TRUE(SaveCredentials({}));
  // The mode 0600 applies only when the file is created; a mode of 0640 chosen by the user
  // survives a save.
  EXPECT_EQ(fileMode(CredentialsPath()), 0640u);
}

TEST_F(StateStore, ServiceConfigOmitsEmptyOptionalKeys) {
  // The three empty strings are name, endpoints and server_url, the keys that are omitted when
  // empty.
  ServiceConfig cfg{8080, "localhost", "", "", "", "/l/zv.log", "/b/zendrova.exe"};
  ASSERT_TRUE(SaveServiceConfig(cfg));
  EXPECT_EQ(readWholeFile(ServiceConfigPath()),
            "{\n  \"port\": 8080,\n  \"host\": \"localhost\",\n  \"log_file\": \"/l/zv.log\",\n  \"binary_path\": "
            "\"/b/zendrova.exe\"\n}");
  EXPECT_EQ(fileMode(ServiceConfigPath()), 0600u);
  EXPECT_EQ(fileMode(ConfigDir()), 0700u);

  // With all seven fields set, the optional keys appear in the middle, between host and log_file.
  cfg = {9, "h", "n", "a,b", "https://s", "l", "b"};
  ASSERT_TRUE(SaveServiceConfig(cfg));
  EXPECT_EQ(readWholeFile(ServiceConfigPath()),
            "{\n  \"port\": 9,\n  \"host\": \"h\",\n  \"name\": \"n\",\n  \"endpoints\": \"a,b\",\n  "
            "\"server_url\": \"https://s\",\n  \"log_file\": \"l\",\n  \"binary_path\": \"b\"\n}");
  EXPECT_EQ(LoadServiceConfig().value(), cfg);
}

TEST_F(StateStore, MissingFileIsRecognisable) {
  auto c = LoadCredentials();
  ASSERT_FALSE(c);
  // Lets callers tell "never logged in" from a file that exists but cannot be used.
  EXPECT_TRUE(c.error().isNotExist());
  EXPECT_EQ(c.error().message(), "open " + CredentialsPath() + ": no such file or directory");
  EXPECT_TRUE(DeleteCredentials().error().isNotExist());
  EXPECT_TRUE(LoadServiceConfig().error().isNotExist());
}

TEST_F(StateStore, EmptyObjectGivesEmptyRecord) {
  writeWholeFile(CredentialsPath(), "{}");
  // Keys absent from the file leave their fields empty instead of causing an error.
  EXPECT_EQ(LoadCredentials().value(), Credentials{});
}

TEST_F(StateStore, MalformedFilesAreReportedAndLeftUntouched) {
  // A cut-off object, plain text, an array, and wrong types. The last text fails for both files:
  // the number breaks access_token in the one, the string breaks port in the other.
  for (const char* text : {"{", "not json", "[]", R"({"access_token": 5, "port": "8080"})"}) {
    writeWholeFile(CredentialsPath(), text);
    writeWholeFile(ServiceConfigPath(), text);
    auto c = LoadCredentials();
    auto s = LoadServiceConfig();
    ASSERT_FALSE(c) << text;
    ASSERT_FALSE(s) << text;
    EXPECT_FALSE(c.error().isNotExist());
    // A damaged file is neither repaired nor deleted by loading, so the user can still look at it.
    EXPECT_EQ(readWholeFile(CredentialsPath()), text);
    EXPECT_EQ(readWholeFile(ServiceConfigPath()), text);
  }
}

TEST_F(StateStore, UnwritableFolderGivesFileSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  std::filesystem::create_directories(home.path() + "/.config");
  ::chmod((home.path() + "/.config").c_str(), 0500);
  // The mode 0500 allows entering and listing .config but not creating the zv folder in it.
  auto r = SaveCredentials({});
  ::chmod((home.path() + "/.config").c_str(), 0700);
  // The mode was put back before this check, which may leave the test early, so the folder does
  // not stay read-only.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("permission denied"), std::string::npos) << r.error().message();
}

TEST_F(StateStore, FolderInTheWayOfTheFileGivesError) {
  // Creates a folder with the very name of the credentials file, so the path cannot be opened for
  // writing.
  std::filesystem::create_directories(CredentialsPath());
  auto r = SaveCredentials({});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is a directory"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace zv::api
