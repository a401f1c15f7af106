#pragma once
// Opening a tunnel's WebSocket: name lookup, TCP, an HTTP proxy's CONNECT
// when the environment names one, TLS for "wss", and the upgrade, all
// within one limit.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "tunnel/tunnel_target.h"
#include "tunnel/websocket_streams.h"

namespace zv::tunnel {

// The daemon's headers on the upgrade request.
struct DaemonHeaders {
  std::string name;
  std::string version;
};

// Leaves the stream open and upgraded, without time limits of its own.
template <class WS>
boost::asio::awaitable<Result<void>> dialWebSocket(WS& ws, const TunnelTarget& target, const DaemonHeaders& headers,
                                                   std::chrono::milliseconds limit);

extern template boost::asio::awaitable<Result<void>> dialWebSocket(PlainWebSocket&, const TunnelTarget&,
                                                                   const DaemonHeaders&, std::chrono::milliseconds);
extern template boost::asio::awaitable<Result<void>> dialWebSocket(SecureWebSocket&, const TunnelTarget&,
                                                                   const DaemonHeaders&, std::chrono::milliseconds);

}  // namespace zv::tunnel
