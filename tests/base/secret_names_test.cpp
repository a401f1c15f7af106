/*
 * Runs tables of inputs through the helpers that pick out secret header names, blank out secret
 * query values, word a duration and give the reason phrase of a status code. The secret tables
 * pair names that must match with lookalikes that must not.
 */
#include "base/secret_names.h"

#include <gtest/gtest.h>

#include "base/elapsed_text.h"
#include "base/http_status.h"

namespace zv {
namespace {

TEST(SecretNames, HeadersByNameAndFamily) {
  struct Case {
    const char* name;
    bool secret;
  };
  // Matching ignores case and does not go by substring alone: X-Auth-Key is secret but X-Author is
  // not, and Cookie is but Cookies-Enabled is not.
  const Case cases[] = {
      {"Authorization", true},        {"proxy-authorization", true},   {"Cookie", true},
      {"Set-Cookie", true},           {"Stripe-Signature", true},      {"X-Hub-Signature-256", true},
      {"X-Shopify-Hmac-Sha256", true}, {"X-Api-Key", true},            {"X-Apikey", true},
      {"X-Auth-Key", true},           {"X-Auth-Token", true},          {"X-Access-Key", true},
      {"X-Gitlab-Token", true},       {"Password", true},              {"X-Client-Secret", true},
      {"X-Private-Key", true},        {"X-Session-Id", true},          {"Auth-Key", true},
      {"X-Amz-Access-Key", true},     {"Content-Type", false},         {"X-Request-Id", false},
      {"Cookies-Enabled", false},     {"Api-Version", false},          {"X-Author", false},
      {"User-Agent", false},          {"X-Github-Event", false},       {"Accept", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSecretHeaderName(c.name), c.secret) << c.name;
}

TEST(SecretNames, QueryValuesAreHiddenByTheParameterName) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Just the value is replaced. The name keeps its case and its escapes, the other parameters and
  // the fragment stay, and monkey is no match although it contains key.
  const Case cases[] = {
      {"/hook?api_key=abc", "/hook?api_key=[redacted]"},
      {"/hook?key=abc&page=2", "/hook?key=[redacted]&page=2"},
      {"/h?token=a&secret=b&signature=c&sig=d&password=e&access_token=f",
       "/h?token=[redacted]&secret=[redacted]&signature=[redacted]&sig=[redacted]&password=[redacted]&"
       "access_token=[redacted]"},
      {"/h?API_KEY=abc", "/h?API_KEY=[redacted]"},
      {"/h?api%5Fkey=abc", "/h?api%5Fkey=[redacted]"},  // the name is compared decoded
      {"/h?x=1&y=2", "/h?x=1&y=2"},
      {"/h?monkey=1&keyboard=2", "/h?monkey=1&keyboard=2"},
      {"/h?token", "/h?token"},  // no value to hide
      {"/h?token=a#frag", "/h?token=[redacted]#frag"},
      {"http://127.0.0.1:3001/x?client_secret=s&a=", "http://127.0.0.1:3001/x?client_secret=[redacted]&a="},
      {"/no/query", "/no/query"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactQuery(c.in), c.want) << c.in;
}

TEST(ElapsedText, OneFormForEveryRange) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Digits are cut, not rounded: 59999 ms gives 59.9 s, so the seconds form does not reach 60.0 s.
  // From one minute on the text is minutes and seconds without hours, so 90 minutes reads 90m0s. A
  // negative duration reads like one below a millisecond.
  const Case cases[] = {
      {nanoseconds(0), "<1 ms"},       {microseconds(999), "<1 ms"},  {milliseconds(1), "1 ms"},
      {milliseconds(3), "3 ms"},       {milliseconds(999), "999 ms"}, {milliseconds(1000), "1.0 s"},
      {milliseconds(3007), "3.0 s"},   {milliseconds(59999), "59.9 s"}, {seconds(60), "1m0s"},
      {seconds(125), "2m5s"},          {minutes(90), "90m0s"},        {milliseconds(-5), "<1 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsedText(c.d), c.want) << c.d.count();
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(100), "Continue");
  EXPECT_EQ(reasonPhrase(511), "Network Authentication Required");
  // A code without a known phrase gives an empty text.
  EXPECT_EQ(reasonPhrase(299), "");
  EXPECT_EQ(reasonPhrase(0), "");
}

}  // namespace
}  // namespace zv
