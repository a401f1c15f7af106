#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/base64_blocks.h"
#include "base/headers.h"
#include "base/path.h"
#include "base/platform/platform.h"
#include "base/time.h"

namespace zv {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  // The byte is appended after the check, so lengths 0 to 19 are covered and with them each
  // padding case. The values go beyond 127 and wrap around at 256: for i = 7, 259 becomes 3.
  for (int i = 0; i < 20; ++i) {
    auto back = base64Decode(base64Encode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    data += static_cast<char>(i * 37);
  }
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
}

TEST(Base64, StandardDecodingIsStrictButSkipsLineBreaks) {
  EXPECT_EQ(base64Decode("aGVs\r\nbG8=").value(), "hello");
  // Missing, surplus and misplaced padding, a space, a character of the URL alphabet, and texts
  // too short to hold a byte. Only CR and LF are skipped.
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "aGV=bG8=", "a===", "aGVs bG8=", "aGVsbG8-", "a", "=AAA"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Base64, URLDecodingRefusesPadding) {
  EXPECT_EQ(base64URLDecode("eyJ0aWQiOiJ0LTEifQ").value(), R"({"tid":"t-1"})");
  // The characters stand for 62, 63 and 60, which gives 18 bits: 0xfb, 0xff and two unused zero
  // bits.
  EXPECT_EQ(base64URLDecode("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(base64URLDecode("aGVsbG8="));
  // The same bits in the standard alphabet must be refused here.
  EXPECT_FALSE(base64URLDecode("+/8"));
}

// Long runs of plain symbols are decoded a quantum at a time; what breaks
// a run (a line break, padding, a bad byte) is read symbol by symbol. The
// cases put each of those inside and at the edges of a quantum after such
// a run, and the error names the same input byte either way.
TEST(Base64, DecodesAndRefusesAlikeInsideLongRuns) {
  const std::string run(400, 'A');  // 300 zero bytes
  const std::string zeros(300, '\0');
  struct Case {
    std::string in;
    std::optional<std::string> want;  // absent: refused
    std::size_t badAt = 0;
  };
  const std::vector<Case> cases = {
      {run, zeros},
      {run + "aGVsbG8=", zeros + "hello"},
      {run + "aGVs\r\nbG8=", zeros + "hello"},
      {run + "aG\nVsbG8=", zeros + "hello"},
      {"\r\n" + run + "\r\n", zeros},
      {run + "aGVsbA==", zeros + "hell"},
      {run + "aGVsbA==AAAA", std::nullopt, 408},
      {run + "aGVsbA=", std::nullopt, 407},
      {run + "aGVsb===", std::nullopt, 405},
      {run + "aGV=bG8=", std::nullopt, 404},
      {run + "aGVs bG8=", std::nullopt, 404},
      {run + "aGVs-G8=", std::nullopt, 404},
      {run + "aGV\xff", std::nullopt, 403},
      {"\x80" + run, std::nullopt, 0},
      {run + "a", std::nullopt, 400},
      {run + "aGVsbG8", std::nullopt, 407},
      {run + "=AAA", std::nullopt, 400},
  };
  for (const auto& c : cases) {
    auto got = base64Decode(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in.substr(380) << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in.substr(380);
    } else {
      ASSERT_FALSE(got) << c.in.substr(380);
      EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.badAt))
          << c.in.substr(380);
    }
  }
  EXPECT_EQ(base64URLDecode(std::string(400, '_') + "-_8").value().size(), 302u);
  EXPECT_FALSE(base64URLDecode(std::string(400, '_') + "+/8"));
  EXPECT_FALSE(base64URLDecode(std::string(400, '_') + "\n"));
}

// The vector kernels take whole blocks of plain symbols and leave the rest
// to the scalar way. Every byte value at every place of a long text, and
// breaks at every place near block edges, must give each kernel the same
// bytes or the same refusal at the same input byte as the scalar way.
TEST(Base64, KernelsAgreeWithTheScalarWayEverywhere) {
  std::vector<std::pair<Base64Kernel, const char*>> kernels;
  for (auto [k, name] : {std::pair{Base64Kernel::ssse3, "ssse3"}, std::pair{Base64Kernel::avx2, "avx2"}}) {
    if (base64BlockDecoder(k) != nullptr) kernels.emplace_back(k, name);
  }
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this processor";
  auto asText = [](const Result<std::string>& r) { return r ? "ok:" + *r : r.error().message(); };
  auto agree = [&](const std::string& in) {
    const std::string want = asText(base64DecodeWith(in, Base64Kernel::scalar));
    EXPECT_EQ(asText(base64Decode(in)), want);
    for (auto [k, name] : kernels) {
      EXPECT_EQ(asText(base64DecodeWith(in, k)), want) << name << " on " << in.size() << " bytes";
    }
  };
  std::string bytes;
  for (int i = 0; i < 96; ++i) bytes += static_cast<char>(i * 89 + 7);
  const std::string plain = base64Encode(bytes);  // 128 symbols, no padding
  for (std::size_t at = 0; at < plain.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string in = plain;
      in[at] = static_cast<char>(b);
      agree(in);
    }
    agree(plain.substr(0, at));
    agree(plain.substr(0, at) + "\r\n" + plain.substr(at));
    agree(plain.substr(0, at) + "=" + plain.substr(at));
  }
  // Long texts: line breaks every 76 symbols, padding at the end, one
  // bad byte near the end of a 1 MiB body.
  std::string big;
  for (std::size_t i = 0; i < (1u << 20) + 2; ++i) big += static_cast<char>((i * 2654435761u) >> 13);
  const std::string text = base64Encode(big);
  EXPECT_EQ(base64Decode(text).value(), big);
  agree(text);
  std::string lines;
  for (std::size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\r\n";
  agree(lines);
  std::string broken = text;
  broken[text.size() - 40] = '.';
  agree(broken);
  EXPECT_EQ(base64Decode(broken).error().message(),
            "illegal base64 data at input byte " + std::to_string(text.size() - 40));
}

TEST(CanonicalHeaderKey, FollowsGoRules) {
  // The first letter and each letter after a hyphen become upper case, the others lower case. An
  // underscore does not start a new word, and a name with a space is invalid and comes back
  // unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-GITHUB-EVENT", "X-Github-Event"}, {"x-1-a", "X-1-A"},
      {"", ""},                         {"bad header", "bad header"},       {"a_b", "A_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want);
}

// A path written with '/' in the platform's own separator.
std::string native(std::string p) {
  for (char& c : p) {
    if (c == '/') c = platform::pathSeparator();
  }
  return p;
}

TEST(JoinPath, IgnoresEmptyPartsAndCleans) {
  EXPECT_EQ(joinPath({"", ".config", "zv"}), native(".config/zv"));
  // The parts are joined first and cleaned afterwards, so ".." removes the "b" of the part before
  // it.
  EXPECT_EQ(joinPath({"/home/u/", "a//b", "../c"}), native("/home/u/a/c"));
  // Nothing to join gives an empty string, not ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(cleanPath("/../x"), native("/x"));
  EXPECT_EQ(dirName("/a/b/c.json"), "/a/b");
}

// Drive roots and UNC shares keep their volume and root on Windows; POSIX
// takes a backslash as part of a name.
TEST(CleanPath, KeepsWindowsVolumesAndRoots) {
  const bool windows = platform::pathSeparator() == '\\';
  // On Windows "C:" without a backslash means the current folder of that drive, so it becomes
  // "C:." and never "C:\". On POSIX it is an ordinary name, and "C:/" merely loses its trailing
  // slash.
  struct Case {
    const char* in;
    const char* windows;
    const char* posix;
  } cases[] = {
      {"C:\\", "C:\\", "C:\\"},
      {"C:/", "C:\\", "C:"},
      {"C:\\..\\x", "C:\\x", "C:\\..\\x"},
      {"C:\\a\\..", "C:\\", "C:\\a\\.."},
      {"C:", "C:.", "C:"},
      {"C:a\\..\\b", "C:b", "C:a\\..\\b"},
      {"\\\\srv\\share", "\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b", "\\\\srv\\share\\a\\..\\..\\b"},
      {"//srv/share/x", "\\\\srv\\share\\x", "/srv/share/x"},
      {"\\\\\\srv\\share", "\\srv\\share", "\\\\\\srv\\share"},  // three: not a share
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), windows ? c.windows : c.posix) << c.in;

  // The POSIX results are "." wherever the input has only backslashes, since such a path is one
  // single name without a folder.
  struct DirCase {
    const char* in;
    const char* windows;
    const char* posix;
  } dirs[] = {
      {"C:\\zendrova.exe", "C:\\", "."},
      {"C:\\a\\b", "C:\\a", "."},
      {"C:x", "C:.", "."},
      {"\\\\srv\\share\\zv.exe", "\\\\srv\\share\\", "."},
      {"\\\\srv\\share", "\\\\srv\\share", "."},
      {"/a", "/", "/"},
  };
  for (const auto& c : dirs) EXPECT_EQ(dirName(c.in), windows ? c.windows : c.posix) << c.in;

  // On POSIX the backslash belongs to the name "C:\", so a "/" still has to be added after it.
  EXPECT_EQ(joinPath({"C:\\", "zv", "log"}), windows ? "C:\\zv\\log" : "C:\\/zv/log");
  EXPECT_EQ(joinPath({"\\\\srv\\share", "zv"}), windows ? "\\\\srv\\share\\zv" : "\\\\srv\\share/zv");
  // No separator is inserted on Windows, because "C:\zv" would be a different place from "C:zv".
  EXPECT_EQ(joinPath({"C:", "zv"}), windows ? "C:zv" : "C:/zv");
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST(Base64URLEncode, UnpaddedURLAlphabetThatDecodesBack) {
  EXPECT_EQ(base64URLEncode(R"({"tid":"t-1"})"), "eyJ0aWQiOiJ0LTEifQ");
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  // Lengths 0 to 3 cover each possible remainder of a three-byte group. The last string needs its
  // explicit length, since its leading zero byte would otherwise end it.
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                   std::string("\x00\xff\xfe", 3)}) {
    EXPECT_EQ(base64URLDecode(base64URLEncode(bytes)).value(), bytes);
  }
}

TEST(FormatRFC3339UTC, WholeSecondsInUTCThatParseBack) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{2024y / May / 1} + 12h + 3min + 7s;
  // The fraction is cut off, not rounded: 7.999 seconds still gives 07.
  EXPECT_EQ(formatRFC3339UTC(t + 999ms), "2024-05-01T12:03:07Z");
  EXPECT_EQ(parseRFC3339(formatRFC3339UTC(t)).value(), t);
}

}  // namespace
}  // namespace zv
