// `logout` run in-process against a state store in memory.
#include <cerrno>

#include <gtest/gtest.h>

#include "cli/fake_context.h"

namespace zv::cli::fakes {
namespace {

// The second run uses the store that the first one emptied, so a missing login counts as success.
// Its expected output holds just the second message: text from the first run does not carry over.
TEST(LogoutCommand, RemovesTheLoginOrSaysThereIsNone) {
  TestContext t;
  t.logIn();
  ASSERT_TRUE(t.run({"logout"}));
  EXPECT_EQ(t.out.text(), "Logged out successfully.\n");
  EXPECT_FALSE(t.store.credentials);
  ASSERT_TRUE(t.run({"logout"}));
  EXPECT_EQ(t.out.text(), "Already logged out.\n");
  EXPECT_EQ(t.err.text(), "");
  // Logging out is purely local, so the server sees no request in either run.
  EXPECT_TRUE(t.api.requests.empty());
}

TEST(LogoutCommand, AnyOtherFailureIsTheCommandsError) {
  TestContext t;
  t.logIn();
  // EACCES stands for a failure other than a missing login. The command puts its own prefix before
  // the store's message, and the result is both returned and printed.
  t.store.deleteFailure = systemError("remove", t.store.credentialsPath(), EACCES);
  auto r = t.run({"logout"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to delete credentials: remove /state/zv/credentials.json: permission denied");
  EXPECT_EQ(t.out.text(), "");
  EXPECT_EQ(t.err.text(),
            "Error: failed to delete credentials: remove /state/zv/credentials.json: permission denied\n"
            "Usage:\n  zendrova logout [flags]\n\nFlags:\n  -h, --help   help for logout\n\n");
  // A failed deletion must leave the login in place.
  EXPECT_TRUE(t.store.credentials);
}

// Help and the framework's own reports reach the context's streams as well.
TEST(LogoutCommand, HelpAndUsageErrorsAreCaptured) {
  TestContext t;
  ASSERT_TRUE(t.run({"logout", "--help"}));
  EXPECT_EQ(t.out.text(),
            "Delete the local credentials file to log out of the Zendrova server.\n\n"
            "Usage:\n  zendrova logout [flags]\n\nFlags:\n  -h, --help   help for logout\n");
  // An unknown flag fails with the usage on the error stream, whereas requested help goes to the
  // output stream.
  auto r = t.run({"logout", "--force"});
  ASSERT_FALSE(r);
  EXPECT_EQ(t.err.text(), "Error: unknown flag: --force\nUsage:\n  zendrova logout [flags]\n\nFlags:\n"
                          "  -h, --help   help for logout\n\n");
  EXPECT_EQ(t.out.text(), "");
}

}  // namespace
}  // namespace zv::cli::fakes
