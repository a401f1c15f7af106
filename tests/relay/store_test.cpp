/*
 * Exercises the store on a real database in a temporary folder, and the login service on top of
 * it. Calling open again on the same folder stands for a restart, so what the second store returns
 * must have come from disk. The service tests build AuthService over a store and follow its access
 * and refresh tokens through login, rotation and expiry.
 */
#include "relay/store.h"

#include <gtest/gtest.h>

#include "relay/auth_service.h"
#include "relay/password.h"
#include "support/run_binary.h"

namespace zv::relay {
namespace {

using test::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  // A failed open is recorded and gives nullptr, since ASSERT cannot be used in a function that
  // returns a value.
  std::unique_ptr<Store> open() {
    auto s = Store::open(dir.file("data"));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  EventRecord event(const std::string& endpointID, const std::string& status) {
    EventRecord e;
    // The counter gives ids in order of creation, evt-1, evt-2 and so on, which the ordering test
    // relies on.
    e.ID = "evt-" + std::to_string(++counter);
    e.EndpointID = endpointID;
    e.Status = status;
    e.Method = "POST";
    e.Path = "/";
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a". It shows that bodies are stored as bytes.
    e.RequestBody = std::string("a\0b", 3);
    return e;
  }
  TempDir dir;
  int counter = 0;
};

TEST_F(StoreTest, FolderAndFileAreOwnerOnly) {
  auto store = open();
  EXPECT_EQ(test::fileMode(dir.file("data")), 0700u);
  EXPECT_EQ(test::fileMode(Store::databasePath(dir.file("data"))), 0600u);
}

TEST_F(StoreTest, ARestartKeepsUsersEndpointsEventsAndTheTokenSecret) {
  std::string tenant, secret, endpointID;
  {
    // The block ends this store's life before the folder is opened again below.
    auto store = open();
    tenant = store->tenantID();
    secret = store->tokenSecret();
    ASSERT_TRUE(store->addUser("Dev@Example.com", "Dev", "owner", hashPassword("pw", 1000)));
    EndpointRecord e;
    e.Slug = "github";
    e.Name = "GitHub";
    e.RateLimitPerSec = 7;
    auto added = store->addEndpoint(e);
    ASSERT_TRUE(added);
    endpointID = added->ID;
    auto ev = event(endpointID, "received");
    ASSERT_TRUE(store->addEvent(ev));
    // finishEvent is given the same id with the outcome filled in. The list below must then hold
    // one event, so it updates the stored row and adds none.
    ev.Status = "delivered";
    ev.ResponseStatus = 201;
    ev.ResponseHeaders = {{"Content-Type", "application/json"}};
    ev.ResponseBody = "{}";
    ASSERT_TRUE(store->finishEvent(ev));
  }
  auto store = open();
  EXPECT_EQ(store->tenantID(), tenant);
  EXPECT_EQ(store->tokenSecret(), secret);
  auto user = store->userByEmail("dev@example.com");  // e-mail compared without case
  ASSERT_TRUE(user && *user);
  EXPECT_TRUE(verifyPassword("pw", (*user)->PasswordHash));
  auto ep = store->findEndpoint("github");
  ASSERT_TRUE(ep && *ep);
  EXPECT_EQ((*ep)->RateLimitPerSec, 7);
  auto events = store->listEvents(10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Status, "delivered");
  EXPECT_EQ((*events)[0].ResponseStatus, 201);
  EXPECT_EQ((*events)[0].ResponseHeaders.at("Content-Type"), "application/json");
  EXPECT_EQ((*events)[0].RequestBody, std::string("a\0b", 3));
}

TEST_F(StoreTest, DuplicatesAreRefusedWithAClearMessage) {
  auto store = open();
  ASSERT_TRUE(store->addUser("a@b.c", "A", "owner", "h"));
  auto again = store->addUser("A@B.C", "A", "owner", "h");
  ASSERT_FALSE(again);
  // The message repeats the address as it was typed, although the match ignored case.
  EXPECT_EQ(again.error().message(), "user A@B.C already exists");
  EndpointRecord e;
  e.Slug = "x";
  ASSERT_TRUE(store->addEndpoint(e));
  auto dup = store->addEndpoint(e);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "endpoint x already exists");
}

TEST_F(StoreTest, EventsComeNewestFirstAndFilterByEndpoint) {
  auto store = open();
  // This creates evt-1 to evt-4, with evt-2 alone belonging to e2. A limit of 3 gives evt-4,
  // evt-3, evt-2, and the e1 filter gives evt-4, evt-3, evt-1.
  for (const char* ep : {"e1", "e2", "e1", "e1"}) ASSERT_TRUE(store->addEvent(event(ep, "received")));
  auto all = store->listEvents(3);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "evt-4");
  EXPECT_EQ((*all)[2].ID, "evt-2");
  auto e1 = store->listEvents(10, "e1");
  ASSERT_TRUE(e1);
  ASSERT_EQ(e1->size(), 3u);
  EXPECT_EQ((*e1)[2].ID, "evt-1");
}

TEST_F(StoreTest, RefreshTokensRotateAndExpire) {
  auto store = open();
  auto user = store->addUser("a@b.c", "A", "owner", hashPassword("secret-pw", 1000));
  ASSERT_TRUE(user);
  std::int64_t now = 1'700'000'000;
  // Access tokens live 60 seconds and refresh tokens 3600. The clock reads now by reference, so
  // adding to now moves the service's time without sleeping.
  AuthService auth(*store, std::chrono::seconds(60), std::chrono::seconds(3600), [&] { return now; });

  auto first = auth.login("a@b.c", "secret-pw");
  ASSERT_TRUE(first);
  EXPECT_TRUE(auth.authenticate(first->AccessToken));
  // An unknown address fails just as a wrong password does.
  EXPECT_FALSE(auth.login("a@b.c", "wrong"));
  EXPECT_FALSE(auth.login("nobody@b.c", "secret-pw"));

  auto second = auth.refresh(first->RefreshToken);
  ASSERT_TRUE(second);
  EXPECT_NE(second->RefreshToken, first->RefreshToken);
  EXPECT_FALSE(auth.refresh(first->RefreshToken)) << "a spent refresh token must not work twice";

  // 61 seconds is past the access token's life but well within the refresh token's, so the pair
  // can still be renewed.
  now += 61;
  EXPECT_FALSE(auth.authenticate(second->AccessToken)) << "the access token has expired";
  auto third = auth.refresh(second->RefreshToken);
  ASSERT_TRUE(third);
  EXPECT_TRUE(auth.authenticate(third->AccessToken));

  // The third pair was issued at the moved time, so its refresh token ends 3600 seconds after
  // that, and 3601 is just past it.
  now += 3601;
  EXPECT_FALSE(auth.refresh(third->RefreshToken)) << "the refresh token has expired";
}

// Each data folder has its own token secret and its own refresh tokens, so a pair issued over one
// store means nothing to a service over another.
TEST_F(StoreTest, TokensOfAnotherDataFolderAreRefused) {
  auto store = open();
  TempDir other;
  auto otherStore = Store::open(other.file("data"));
  ASSERT_TRUE(otherStore);
  ASSERT_TRUE((*otherStore)->addUser("a@b.c", "A", "owner", hashPassword("secret-pw", 1000)));
  AuthService theirs(**otherStore, std::chrono::seconds(60), std::chrono::seconds(60));
  AuthService ours(*store, std::chrono::seconds(60), std::chrono::seconds(60));
  auto pair = theirs.login("a@b.c", "secret-pw");
  ASSERT_TRUE(pair);
  EXPECT_FALSE(ours.authenticate(pair->AccessToken));
  EXPECT_FALSE(ours.refresh(pair->RefreshToken));
}

}  // namespace
}  // namespace zv::relay
