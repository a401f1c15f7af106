/*
 * Pins down JSON text in both directions: the writer's escapes and layout, and the parser's
 * treatment of malformed text and broken UTF-8. The FieldReader tests go through readRecord(),
 * which parses the text, lets the reader fill a Record and hands a failure of either step back as
 * a Result.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(GoJSON, EscapesLikeGo) {
  ordered_json j;
  j["html"] = "<a href=\"x\">&</a>";
  j["seps"] = "a\u2028b\u2029c";
  j["ctrl"] = std::string("\x01\n\t", 3);
  // 0xFF cannot occur in UTF-8; the writer puts U+FFFD in its place, as the raw bytes EF BF BD and
  // not as an escape.
  j["bad"] = std::string("ok\xff", 3);
  EXPECT_EQ(toJSON(j),
            R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","seps":"a\u2028b\u2029c",)"
            R"("ctrl":"\u0001\n\t","bad":"ok)"
            "\xEF\xBF\xBD\"}");
}

TEST(GoJSON, IndentedFormHasTwoBlanksAndNoFinalNewline) {
  ordered_json j;
  j["b"] = 1;
  j["a"] = "x";
  // ordered_json keeps insertion order, so "b" stays ahead of "a"; a sorting container would break
  // this text.
  EXPECT_EQ(toIndentedJSON(j), "{\n  \"b\": 1,\n  \"a\": \"x\"\n}");
}

struct Record {
  std::string name;
  std::int64_t count = 0;
  bool on = false;
  std::map<std::string, std::string> tags;
};

Result<Record> readRecord(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  Record r;
  // The steps of the chain are not checked one by one: a wrong type comes back from finish(). The
  // Record may be partly filled by then, so it is dropped on failure.
  auto ok = FieldReader(*doc, "Record")
                .text("name", r.name)
                .integer("count", r.count)
                .boolean("on", r.on)
                .textMap("tags", r.tags)
                .finish();
  if (!ok) return fail(ok.error());
  return r;
}

TEST(FieldReader, ReadsKnownKeysAndIgnoresOthers) {
  auto r = readRecord(R"({"name":"n","count":-3,"on":true,"tags":{"a":"1"},"extra":[1,2]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, -3);
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->tags.at("a"), "1");
}

TEST(FieldReader, NullAndMissingLeaveFieldsEmpty) {
  auto r = readRecord(R"({"name":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->count, 0);
  // A whole document of null counts as a record with nothing set, not as a wrong type.
  ASSERT_TRUE(readRecord("null"));
}

TEST(FieldReader, RejectsWrongTypes) {
  // An integer field refuses 1e3 although its value is whole, and 9223372036854775808 because it
  // is one more than a signed 64-bit integer can hold.
  const char* cases[] = {
      R"({"name":5})",          R"({"count":"5"})",       R"({"count":1.5})",
      R"({"count":1e3})",       R"({"count":9223372036854775808})", R"({"on":"true"})",
      R"({"tags":{"a":1}})",    R"({"tags":["a"]})",      R"([1])",
      R"("text")",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(readRecord(text)) << text;
  }
}

TEST(ParseJSON, ReportsMalformedInput) {
  // The last text is a complete object with something behind it, so parsing must reach the end of
  // the input.
  for (const char* text : {"", "{", "{\"a\":}", "{} x"}) {
    auto r = parseJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
}

// Bytes inside strings that are not valid UTF-8 read as U+FFFD, one per
// byte, as Go's reader does; outside strings they stay an error.
TEST(ParseJSON, InvalidUTF8InsideStringsBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xe2\x82x\"", fffd + fffd + "x"},        // a cut-off sequence: each byte
      {"\"\xc0\xaf\"", fffd + fffd},              // overlong form
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},    // a surrogate
      {"\"\xf0\x9f\x98\x80 ok\"", "\xf0\x9f\x98\x80 ok"},  // valid four-byte sequence untouched
  };
  for (const auto& c : cases) {
    auto r = parseJSON("{\"k\":" + c.text + "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["k"].get<std::string>(), c.want);
  }
  // Keys are strings too and get the same replacement, so the entry is found under U+FFFD.
  auto key = parseJSON("{\"\xff\":1}");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->contains(fffd));
  EXPECT_FALSE(parseJSON("{\"k\":1}\xff"));
}

}  // namespace
}  // namespace zv
