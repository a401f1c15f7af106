/*
 * Builds errors directly, from errno values, by wrapping and through the Result helpers, then
 * checks text and kind side by side. One table feeds one loop, so a further route needs just a new
 * row. The kind travels beside the message: wrapping puts a prefix before the text and hands on
 * the kind of the cause.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zv {
namespace {

using Kind = Error::Kind;

TEST(ErrorKind, IsSetWhereMadeAndKeptThroughWrapping) {
  // Serves two rows, once as it stands and once as the cause given to failWrap(), and must show
  // the same kind in both.
  const Error refused("auth rejected: auth_failed - invalid or expired token", Kind::AuthRefused);
  struct Case {
    const char* name;
    Error error;
    std::string text;
    Kind kind;
  } cases[] = {
      {"plain text", Error("boom"), "boom", Kind::Generic},
      {"missing file", systemError("open", "/x/y", ENOENT), "open /x/y: no such file or directory", Kind::NotExist},
      {"other system error", systemError("open", "/x/y", EACCES), "open /x/y: permission denied", Kind::Generic},
      {"system error without a path", systemError("read", "", ENOENT), "read: no such file or directory",
       Kind::NotExist},
      {"refused token", refused, "auth rejected: auth_failed - invalid or expired token", Kind::AuthRefused},
      {"wrapped once", Error::wrap("read", Error("i/o timeout", Kind::TimedOut)), "read: i/o timeout",
       Kind::TimedOut},
      {"wrapped twice", Error::wrap("websocket dial", Error::wrap("tls", Error("eof", Kind::ConnectionClosed))),
       "websocket dial: tls: eof", Kind::ConnectionClosed},
      {"wrapped around a generic cause", Error::wrap("x", Error("y")), "x: y", Kind::Generic},
      {"a text that only looks like a refusal", Error("read: auth rejected: auth_failed"),
       "read: auth rejected: auth_failed", Kind::Generic},
      {"fail() with a kind", fail("websocket: bad handshake", Kind::UpgradeRefused).error(),
       "websocket: bad handshake", Kind::UpgradeRefused},
      {"failWrap()", failWrap("session expired", refused).error(),
       "session expired: auth rejected: auth_failed - invalid or expired token", Kind::AuthRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
    // The kind cannot be worked out from the text: "read: auth rejected: auth_failed" made without
    // a kind has to stay Generic.
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_TRUE(c.error.is(c.kind));
    // Compared in both directions, so ENOENT must give true with and without a path, and EACCES
    // must give false.
    EXPECT_EQ(c.error.isNotExist(), c.kind == Kind::NotExist);
  }
}

}  // namespace
}  // namespace zv
