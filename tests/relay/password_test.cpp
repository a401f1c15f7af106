/*
 * Hashes passwords and checks them again, covering fresh salts, the default cost and malformed
 * stored hashes; most cases pass 1000 iterations to stay quick.
 */
#include "relay/password.h"

#include <vector>

#include <gtest/gtest.h>

namespace zv::relay {
namespace {

TEST(Password, MatchesOnlyTheSamePasswordAndSaltsEachHash) {
  const std::string a = hashPassword("correct horse", 1000);
  const std::string b = hashPassword("correct horse", 1000);
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_EQ(a.find("correct"), std::string::npos);
  EXPECT_TRUE(verifyPassword("correct horse", a));
  EXPECT_TRUE(verifyPassword("correct horse", b));
  EXPECT_FALSE(verifyPassword("correct horse ", a));
  EXPECT_FALSE(verifyPassword("", a));
}

TEST(Password, DefaultHashUsesTheSlowSetting) {
  const std::string h = hashPassword("pw");
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(h.rfind("pbkdf2-sha256$600000$", 0), 0u) << h;
}

TEST(Password, MalformedHashesNeverMatch) {
  const std::string good = hashPassword("pw", 1000);
  // "pbkdf2-sha256" fills indexes 0 to 12 and its '$' is at 13, so searching from 14 finds the '$'
  // after the iteration count.
  const std::string salt = good.substr(good.find('$', 14) + 1);
  for (const std::string& bad : std::vector<std::string>{std::string(""), std::string("pw"), "md5$1000$" + salt,
                                "pbkdf2-sha256$0$" + salt, "pbkdf2-sha256$99999999999$" + salt,
                                std::string("pbkdf2-sha256$1000$!!!$AAAA"), good + "$extra"}) {
    EXPECT_FALSE(verifyPassword("pw", bad)) << bad;
  }
}

}  // namespace
}  // namespace zv::relay
