/*
 * Turns socket error codes into the daemon's Error, with a text that reads on after a prefix and,
 * for cases such as a timeout or a refused token, a kind that callers can test.
 */
#include "tunnel/socket_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

namespace zv::tunnel {

namespace {

std::string closeCodeText(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    // An unlisted code is shown as the bare number: 4001 gives "websocket: close 4001".
    default: return "";
  }
}

}  // namespace

std::string lowerFirst(std::string s) {
  // Changes a single ASCII letter and leaves the rest alone: "Host not found" becomes "host not
  // found".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error socketError(const boost::beast::error_code& ec, const boost::beast::websocket::close_reason& closeReason) {
  namespace beast = boost::beast;
  if (ec == beast::websocket::error::closed) {
    const int code = static_cast<int>(closeReason.code);
    std::string text = fmt::format("websocket: close {}", code);
    std::string codeText = closeCodeText(code);
    if (!codeText.empty()) text += " (" + codeText + ")";
    std::string reason(closeReason.reason.c_str());
    if (!reason.empty()) text += ": " + reason;
    // The relay may give its refusal of the token as the close reason.
    const bool refused = reason.find("auth_failed") != std::string::npos;
    // Code 1008 with the reason "auth_failed" gives "websocket: close 1008 (policy violation):
    // auth_failed" as AuthRefused, the kind on which the run loop refreshes the token.
    return Error(std::move(text), refused ? Error::Kind::AuthRefused : Error::Kind::ConnectionClosed);
  }
  if (ec == beast::error::timeout) return Error("i/o timeout", Error::Kind::TimedOut);
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    // The stream ended without a close frame, at TCP level or by a TLS stream cut short, so it is
    // worded as 1006, the code reserved for that case.
    return Error("websocket: close 1006 (abnormal closure): unexpected EOF", Error::Kind::ConnectionClosed);
  }
  return Error(lowerFirst(ec.message()));
}

Error dialStepError(std::string_view step, const boost::beast::error_code& ec) {
  // A timeout keeps its kind whichever step it hit: step "tls" gives "tls: i/o timeout".
  if (ec == boost::beast::error::timeout) return Error(std::string(step) + ": i/o timeout", Error::Kind::TimedOut);
  return Error(std::string(step) + ": " + lowerFirst(ec.message()));
}

}  // namespace zv::tunnel
