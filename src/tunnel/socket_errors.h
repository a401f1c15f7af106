#pragma once
// The texts and kinds of the socket's failures, worded as the daemon has
// always reported them ("i/o timeout", "websocket: close 1000 (normal)").

#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/error.h"

namespace zv::tunnel {

// "Connection refused" becomes "connection refused".
std::string lowerFirst(std::string s);

// A failed read or write of the WebSocket connection. `closeReason` is what
// the relay's close frame said, when `ec` reports one.
Error socketError(const boost::beast::error_code& ec, const boost::beast::websocket::close_reason& closeReason);

// A failed step of the dial: "STEP: i/o timeout" or "STEP: <error>".
Error dialStepError(std::string_view step, const boost::beast::error_code& ec);

}  // namespace zv::tunnel
