// `logout` run in-process against a state store in memory.
#include <cerrno>

#include <gtest/gtest.h>

#include "cli/fake_context.h"

namespace zv::cli::fakes {
namespace {

TEST(LogoutCommand, RemovesTheLoginOrSaysThereIsNone) {
  TestContext t;
  t.logIn();
  ASSERT_TRUE(t.run({"logout"}));
  EXPECT_EQ(t.out.text(), "Logged out successfully.\n");
  EXPECT_FALSE(t.store.credentials);
  ASSERT_TRUE(t.run({"logout"}));
  EXPECT_EQ(t.out.text(), "Already logged out.\n");
  EXPECT_EQ(t.err.text(), "");
  EXPECT_TRUE(t.api.requests.empty());
}

TEST(LogoutCommand, AnyOtherFailureIsTheCommandsError) {
  TestContext t;
  t.logIn();
  t.store.deleteFailure = systemError("remove", t.store.credentialsPath(), EACCES);
  auto r = t.run({"logout"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to delete credentials: remove /state/zv/credentials.json: permission denied");
  EXPECT_EQ(t.out.text(), "");
  EXPECT_TRUE(t.store.credentials);
}

}  // namespace
}  // namespace zv::cli::fakes
