#include "cli/console/history_view.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/text.h"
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
  // The binary case gives its length, 4, because the text starts with a zero byte. Its literal is
  // split before AB, since those letters would otherwise be read as part of the hex escape.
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
  // The limit of 8 keeps 8 of the 20 bytes, and the stored body still knows the full size for the
  // note.
  auto cut = history::storedBody(std::string(20, 'x'), 8);
  EXPECT_EQ(renderBody(cut, "text/plain"), "xxxxxxxx\n[truncated: 8 of 20 bytes stored]\n");
}

history::Record listed(std::string method, std::string path, std::int64_t status) {
  history::Record r;
  r.row = 3;
  r.deliveryID = "dlv_0123456789";
  r.endpointName = "github";
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = "http://localhost:3000";
  r.status = status;
  r.durationMs = 3;
  return r;
}

// The display columns where each heading begins.
std::vector<std::size_t> columnStarts(std::string_view line) {
  std::vector<std::size_t> starts;
  std::size_t col = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool blank = line[i] == ' ';
    if (!blank && !inWord && (i < 2 || line[i - 1] == ' ') && (i < 2 || line[i - 2] == ' ')) starts.push_back(col);
    inWord = !blank;
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
  }
  return starts;
}

TEST(HistoryView, HostileTextStaysInItsColumn) {
  const std::vector<history::Record> rows = {
      listed("GET / HTTP/1.1\r\nX: y", "/a?api_key=k1", 200),
      listed("POST", "/b\xE2\x80\xAEtxt.exe", 500),
      listed("DELETE", "/c", 0),
  };
  const std::string out = renderHistoryList(rows, false);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find("k1"), std::string::npos) << out;
  EXPECT_NE(out.find("api_key=[redacted]"), std::string::npos) << out;
  EXPECT_NE(out.find("\\u202e"), std::string::npos) << out;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_NE(lines[0].find("ENDPOINT"), std::string::npos);
  EXPECT_NE(lines[1].find("github"), std::string::npos);
  // STATUS, DURATION and TARGET start where their headings do on every line.
  const std::size_t status = codePointCount(lines[0].substr(0, lines[0].find("STATUS")));
  const std::size_t target = codePointCount(lines[0].substr(0, lines[0].find("TARGET")));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto starts = columnStarts(lines[i]);
    EXPECT_NE(std::find(starts.begin(), starts.end(), status), starts.end()) << lines[i];
    EXPECT_NE(std::find(starts.begin(), starts.end(), target), starts.end()) << lines[i];
  }
  EXPECT_NE(lines[1].find("3 ms"), std::string::npos) << lines[1];
}

TEST(HistoryView, ColourOnlyWhenAsked) {
  const std::vector<history::Record> rows = {listed("POST", "/a", 201), listed("POST", "/b", 0)};
  EXPECT_EQ(renderHistoryList(rows, false).find('\x1b'), std::string::npos);
  const std::string coloured = renderHistoryList(rows, true);
  EXPECT_NE(coloured.find("\x1b[32m201\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[31mfailed\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(renderHistoryDetail(rows[1], false, false).find('\x1b'), std::string::npos);
  EXPECT_NE(renderHistoryDetail(rows[1], false, true).find("\x1b[31m"), std::string::npos);
}

TEST(HistoryView, SinceTakesAnAmountAndAUnit) {
  struct Case {
    const char* text;
    std::int64_t ms;  // -1: refused
  };
  // The amount is scaled to milliseconds: 1d is 24 * 3600 * 1000 = 86'400'000. A missing unit, a
  // missing amount, a sign and an unknown unit are refused.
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
  // The newline inside the body must survive: the first blank line ends the headers and what
  // follows is body, with no newline added at the end.
  req.body = "{\"a\":1}\nsecond line";
  auto text = requestAsText(req);
  EXPECT_EQ(text, "POST /hook?x=1 HTTP/1.1\nContent-Type: application/json\nX-Sig: a:b\n\n{\"a\":1}\nsecond line");
  auto back = parseRequestText(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->method, "POST");
  EXPECT_EQ(back->path, "/hook?x=1");
  EXPECT_EQ(back->headers, req.headers);
  EXPECT_EQ(back->body, req.body);

  // Hand-typed text may use CRLF and leave out the HTTP version. The method keeps its case, the
  // header value loses its outer spaces, and the header is found under different capitals.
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
