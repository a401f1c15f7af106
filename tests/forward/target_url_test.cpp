// Local target URLs: which are accepted, and how a delivery's path meets a
// target's path prefix.
#include "forward/target_url.h"

#include <gtest/gtest.h>

#include "forward/matcher.h"

namespace zv::forward {
namespace {

TEST(TargetURL, JoinKeepsExactlyOneSlashAtTheSeam) {
  struct Case {
    std::string target, path, url;
  };
  const std::vector<Case> cases = {
      // No path prefix: the path is glued on as it always was.
      {"http://localhost:8080", "/a", "http://localhost:8080/a"},
      {"http://localhost:8080", "@other/x", "http://localhost:8080@other/x"},
      {"http://localhost:8080/", "/a", "http://localhost:8080/a"},
      {"http://h:1/w", "/a", "http://h:1/w/a"},
      {"http://h:1/w", "a", "http://h:1/w/a"},
      {"http://h:1/w/", "/a", "http://h:1/w/a"},
      {"http://h:1/w/", "a", "http://h:1/w/a"},
      {"http://h:1/w", "/", "http://h:1/w/"},
      {"http://h:1/w", "//a", "http://h:1/w//a"},
      {"http://h:1/w", "?q=1", "http://h:1/w?q=1"},
      {"https://h/w/v", "/a/b?c=d", "https://h/w/v/a/b?c=d"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinTargetPath(c.target, c.path), c.url) << c.target << " + " << c.path;
}

// A webhook's sender chooses its path: dot segments, in any spelling the
// local server would decode, stay inside the target's own path.
TEST(TargetURL, DotSegmentsNeverClimbAboveTheTargetsPath) {
  struct Case {
    std::string target, path, url;
  };
  const std::vector<Case> cases = {
      {"http://h:1/webhooks", "/hooks/github/../admin/delete-all", "http://h:1/webhooks/hooks/admin/delete-all"},
      {"http://h:1/webhooks", "/../admin", "http://h:1/webhooks/admin"},
      {"http://h:1/webhooks", "/../../../../admin", "http://h:1/webhooks/admin"},
      {"http://h:1/webhooks", "/a/./b/.", "http://h:1/webhooks/a/b/"},
      {"http://h:1/webhooks", "./a", "http://h:1/webhooks/a"},
      {"http://h:1/webhooks", "../a", "http://h:1/webhooks/a"},
      {"http://h:1/webhooks", "/%2e%2e/admin", "http://h:1/webhooks/admin"},
      {"http://h:1/webhooks", "/%2E%2e/admin", "http://h:1/webhooks/admin"},
      {"http://h:1/webhooks", "/.%2e/admin", "http://h:1/webhooks/admin"},
      {"http://h:1/webhooks", "/%2e./admin", "http://h:1/webhooks/admin"},
      {"http://h:1/webhooks", "/%2e/a", "http://h:1/webhooks/a"},
      {"http://h:1/webhooks", "/a/b/..", "http://h:1/webhooks/a/"},
      {"http://h:1/webhooks", "/..", "http://h:1/webhooks/"},
      {"http://h:1/webhooks/", "/x/../../y?next=/../z", "http://h:1/webhooks/y?next=/../z"},
      {"http://h:1/webhooks", "/a/..%2fb", "http://h:1/webhooks/a/..%2fb"},  // one segment, no dots alone
      {"http://h:1/webhooks", "/.../a", "http://h:1/webhooks/.../a"},
      {"http://h:1/webhooks", "/%2e%2e%2e/a", "http://h:1/webhooks/%2e%2e%2e/a"},
      {"http://h:1/webhooks", "/a.b/..c", "http://h:1/webhooks/a.b/..c"},
      {"http://h:1/w/v", "/../../x", "http://h:1/w/v/x"},
      {"http://localhost:8080", "/hooks/../admin", "http://localhost:8080/admin"},
      {"http://localhost:8080", "/../../admin", "http://localhost:8080/admin"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinTargetPath(c.target, c.path), c.url) << c.target << " + " << c.path;
}

TEST(TargetURL, AcceptsHttpAndHttpsTargetsOnly) {
  for (const char* good : {"http://localhost:3000", "https://127.0.0.1:8443/webhooks/", "HTTP://h/w", "http://[::1]:9/"}) {
    EXPECT_TRUE(checkTargetURL(good).has_value()) << good;
  }
  for (const char* bad : {"localhost:3000", "ftp://h/", "http://", "http://u:p@h/", "http://h/?a=1", "http://h/#f",
                          "http://h:99999/"}) {
    EXPECT_FALSE(checkTargetURL(bad).has_value()) << bad;
  }
}

TEST(TargetURL, RuleTargetWithASchemeIsUsedAsItIs) {
  auto rule = [](std::string forwardTo) {
    LocalRule r;
    r.ForwardTo = std::move(forwardTo);
    r.Enabled = true;
    return r;
  };
  EXPECT_EQ(SelectForwardTarget({rule("https://localhost:8443/in")}, "http://d:1", {}), "https://localhost:8443/in");
  EXPECT_EQ(SelectForwardTarget({rule("localhost:3001/in")}, "http://d:1", {}), "http://localhost:3001/in");
}

}  // namespace
}  // namespace zv::forward
