#include "base/endpoint_match.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(EndpointMatch, NameSlugOrIdPrefixInAnyCase) {
  struct Case {
    const char* wanted;
    const char* name;
    const char* id;
    bool match;
  } cases[] = {
      {"", "GitHub webhooks", "ep_1", true},
      {"github", "GitHub webhooks", "ep_1", true},          // the slug up to a dash
      {"GitHub Webhooks", "GitHub webhooks", "ep_1", true},  // the name
      {"github-webhooks", "GitHub webhooks", "ep_1", true},  // the whole slug
      {"git", "GitHub webhooks", "ep_1", false},             // a bare prefix is not enough
      {"webhooks", "GitHub webhooks", "ep_1", false},
      {"EP_9F", "shop", "ep_9f8e7d", true},
      {"9f8", "shop", "ep_9f8e7d", false},
      {" stripe ", "Stripe", "ep_2", true},
      {"stripe", "", "ep_2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointMatches(c.wanted, c.name, c.id), c.match) << c.wanted << " / " << c.name;
  EXPECT_EQ(endpointSlug("  GitHub -- Webhooks! "), "github-webhooks");
}

}  // namespace
}  // namespace zv
