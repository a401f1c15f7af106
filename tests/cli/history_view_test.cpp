#include "cli/console/history_view.h"

#include <gtest/gtest.h>

#include "cli/replay_edit.h"

namespace zv::cli {
namespace {

TEST(HistoryView, BodiesShowByTheirKind) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string contentType;
    std::string expected;
  };
  const Case cases[] = {
      {"json indented", R"({"a":[1,2]})", "application/json", "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n"},
      {"invalid json as text", "{oops", "application/json", "{oops\n"},
      {"form fields", "a=1&b=two+words&c=%3Cx%3E", "application/x-www-form-urlencoded",
       "a = 1\nb = two words\nc = <x>\n"},
      {"binary as hex", std::string("\x00\x01" "AB", 4), "",
       "00000000  00 01 41 42                                       |..AB|\n"},
      // Control bytes make a body binary: an escape sequence never reaches the terminal.
      {"escape sequences made harmless", "hi\x1b[2Jthere", "text/plain",
       "00000000  68 69 1b 5b 32 4a 74 68  65 72 65                 |hi.[2Jthere|\n"},
      {"empty", "", "", "(no body)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderBody(history::storedBody(c.bytes), c.contentType), c.expected);
  }
  auto cut = history::storedBody(std::string(20, 'x'), 8);
  EXPECT_EQ(renderBody(cut, "text/plain"), "xxxxxxxx\n[truncated: 8 of 20 bytes stored]\n");
}

TEST(HistoryView, SinceTakesAnAmountAndAUnit) {
  struct Case {
    const char* text;
    std::int64_t ms;  // -1: refused
  };
  const Case cases[] = {{"90s", 90'000}, {"10m", 600'000}, {"2h", 7'200'000}, {"1d", 86'400'000},
                        {"10", -1},      {"m", -1},        {"-5m", -1},       {"5w", -1}};
  for (const auto& c : cases) {
    auto got = parseSince(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.ms) << c.text;
    }
  }
}

TEST(ReplayEdit, RequestTextRoundTrips) {
  forward::ForwardRequest req;
  req.method = "POST";
  req.path = "/hook?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"X-Sig", "a:b"}};
  req.body = "{\"a\":1}\nsecond line";
  auto text = requestAsText(req);
  EXPECT_EQ(text, "POST /hook?x=1 HTTP/1.1\nContent-Type: application/json\nX-Sig: a:b\n\n{\"a\":1}\nsecond line");
  auto back = parseRequestText(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->method, "POST");
  EXPECT_EQ(back->path, "/hook?x=1");
  EXPECT_EQ(back->headers, req.headers);
  EXPECT_EQ(back->body, req.body);

  auto edited = parseRequestText("put /other\r\nx-new:  v \r\n\r\nbody");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->method, "put");
  EXPECT_EQ(edited->path, "/other");
  EXPECT_EQ(edited->headers.at("X-New"), "v");
  EXPECT_EQ(edited->body, "body");
  EXPECT_FALSE(parseRequestText("JUSTONEWORD\n\n"));
  EXPECT_FALSE(parseRequestText("POST /x\nno colon here\n\n"));
}

}  // namespace
}  // namespace zv::cli
