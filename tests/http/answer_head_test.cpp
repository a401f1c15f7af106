// How the lines of an answer's head are told apart: both the REST client and
// the forwarder read status, fields and folded lines through this.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/http_client.h"

namespace {

using zv::http::AnswerHeadLine;
using zv::http::readAnswerHeadLine;
using Kind = AnswerHeadLine::Kind;

TEST(AnswerHeadLine, TellsTheKindsOfLineApart) {
  struct Case {
    std::string_view line;
    Kind kind;
    int status;
    std::string_view name, value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", Kind::status, 200, "", ""},
      {"HTTP/2 404\r\n", Kind::status, 404, "", ""},
      {"HTTP/1.1 1x0 Odd\r\n", Kind::status, 0, "", ""},  // not three digits
      {"HTTP/1.1\r\n", Kind::status, 0, "", ""},
      {"Content-Type:  text/plain \r\n", Kind::field, 0, "Content-Type", "text/plain"},
      {"X-Empty:\r\n", Kind::field, 0, "X-Empty", ""},
      {"X-Url: http://a:1/b\r\n", Kind::field, 0, "X-Url", "http://a:1/b"},
      {"\t more text \r\n", Kind::continuation, 0, "", "more text"},
      {": no name\r\n", Kind::other, 0, "", ""},
      {"no colon\r\n", Kind::other, 0, "", ""},
      {"\r\n", Kind::end, 0, "", ""},
      {"\n", Kind::end, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    AnswerHeadLine got = readAnswerHeadLine(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.value, c.value);
  }
}

}  // namespace
