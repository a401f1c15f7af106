/*
 * Fills an empty store with a demo user and two endpoints. The password is random and is left in a
 * file in the data folder, where the code that shows the login finds it by the same path function.
 */
#include "relay/demo_seed.h"

#include "base/base64.h"
#include "base/path.h"
#include "base/platform/platform.h"
#include "relay/password.h"
#include "relay/random_id.h"

namespace zv::relay {

std::string demoPasswordPath(const std::string& dataDir) { return joinPath({dataDir, "demo-password"}); }

Result<bool> seedDemo(Store& store, const std::string& dataDir) {
  auto users = store.countUsers();
  if (!users) return fail(users.error());
  // Any user counts, not just the demo one, so a store in use is never seeded.
  if (*users > 0) return false;

  // A fresh password per data folder, never a built-in one; it is kept in
  // an owner-only file instead of being printed.
  const std::string password = base64URLEncode(randomBytes(15));
  // Written before the user is added: if this fails there is still no user, and the next start
  // tries again. The other order could leave a user whose password nobody knows.
  if (auto saved = platform::writeFile(demoPasswordPath(dataDir), password + "\n", 0600); !saved) {
    return fail(saved.error());
  }
  if (auto user = store.addUser(kDemoEmail, "Demo User", "owner", hashPassword(password)); !user) {
    return fail(user.error());
  }
  EndpointRecord github;
  github.Slug = "github";
  github.Name = "GitHub webhooks";
  github.Description = "Repository events for the demo";
  github.SignatureAlgo = "hmac-sha256";
  EndpointRecord stripe;
  stripe.Slug = "stripe";
  stripe.Name = "Stripe events";
  stripe.Description = "Payment events for the demo";
  stripe.RateLimitPerSec = 5;
  for (auto& e : {github, stripe}) {
    if (auto added = store.addEndpoint(e); !added) return fail(added.error());
  }
  return true;
}

}  // namespace zv::relay
