/*
 * Checks form-style query parsing and encoding, and the hex helpers.
 */
#include "base/query_form.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace zv {
namespace {

TEST(QueryForm, ParsesAndEncodesLikeFormValues) {
  auto v = parseQuery("b=2&a=1&a=%zz&c&d=x%2By+z&e;f=1");
  // Keys come out sorted; the pairs with the bad escape %zz and with the semicolon are dropped,
  // while a bare c gains an equals sign.
  EXPECT_EQ(encodeQuery(v), "a=1&b=2&c=&d=x%2By+z");
  EXPECT_EQ(encodeQuery({{"endpoints", {"a,b c"}}, {"e", {"1", "2"}}}), "e=1&e=2&endpoints=a%2Cb+c");
}

TEST(Hex, LowerCaseDigitsAndTheirValues) {
  EXPECT_EQ(hexLower(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('f'), 15);
  EXPECT_EQ(hexDigitValue('C'), 12);
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_EQ(hexDigitValue('%'), -1);
}

}  // namespace
}  // namespace zv
