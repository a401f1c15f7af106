/*
 * Checks the message text and the error kind that socketError and dialStepError give for
 * Boost.Asio and Beast error codes. socketError also receives the close reason, from which the
 * code and text of a closed connection are taken.
 */
#include "tunnel/socket_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

namespace zv::tunnel {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Kind = Error::Kind;

TEST(SocketError, TextsAndKinds) {
  // Close code 1008 with the text auth_failed gives AuthRefused, while AUTH_FAILED stays
  // ConnectionClosed, so case matters. Code 4000 has no name, so the brackets are left out: "close
  // 4000: later" beside "close 1001 (going away): bye".
  struct Case {
    const char* name;
    beast::error_code ec;
    // Filled in only for the rows with websocket::error::closed. The 1006 expected for a cut
    // stream therefore comes from the error code, not from here.
    websocket::close_reason reason;
    std::string text;
    Kind kind;
  } cases[] = {
      {"normal close", websocket::error::closed, {websocket::close_code::normal}, "websocket: close 1000 (normal)",
       Kind::ConnectionClosed},
      {"close with a reason", websocket::error::closed, {websocket::close_code::going_away, "bye"},
       "websocket: close 1001 (going away): bye", Kind::ConnectionClosed},
      {"close with an unnamed code", websocket::error::closed,
       {static_cast<websocket::close_code>(4000), "later"}, "websocket: close 4000: later", Kind::ConnectionClosed},
      {"close refusing the token", websocket::error::closed, {websocket::close_code::policy_error, "auth_failed"},
       "websocket: close 1008 (policy violation): auth_failed", Kind::AuthRefused},
      {"refusal in capitals is not one", websocket::error::closed,
       {websocket::close_code::policy_error, "AUTH_FAILED"}, "websocket: close 1008 (policy violation): AUTH_FAILED",
       Kind::ConnectionClosed},
      {"time-out", beast::error::timeout, {}, "i/o timeout", Kind::TimedOut},
      {"end of stream", boost::asio::error::eof, {}, "websocket: close 1006 (abnormal closure): unexpected EOF",
       Kind::ConnectionClosed},
      {"TLS stream cut", boost::asio::ssl::error::stream_truncated, {},
       "websocket: close 1006 (abnormal closure): unexpected EOF", Kind::ConnectionClosed},
      {"reset", boost::asio::error::connection_reset, {}, "connection reset by peer", Kind::Generic},
  };
  for (const auto& c : cases) {
    // Adds the name of the row to any failure reported in this pass of the loop.
    SCOPED_TRACE(c.name);
    Error e = socketError(c.ec, c.reason);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.kind(), c.kind);
  }
}

// The step goes in front of the error text and may contain colons itself. A refused TCP connection
// stays Generic; it has nothing to do with Kind::AuthRefused.
TEST(DialStepError, TimeOutsAreTimedOut) {
  Error late = dialStepError("tls", beast::error::timeout);
  EXPECT_EQ(late.message(), "tls: i/o timeout");
  EXPECT_EQ(late.kind(), Kind::TimedOut);
  Error refused = dialStepError("dial tcp 127.0.0.1:1: connect", boost::asio::error::connection_refused);
  EXPECT_EQ(refused.message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(refused.kind(), Kind::Generic);
}

}  // namespace
}  // namespace zv::tunnel
