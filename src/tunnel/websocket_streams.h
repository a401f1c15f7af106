#pragma once
// The two kinds of WebSocket stream a tunnel runs on; both write through
// the gathering layer, so that a run of answers leaves in one write.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tunnel/gathering_stream.h"

namespace zv::tunnel {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using PlainWebSocket = boost::beast::websocket::stream<GatheringStream<boost::beast::tcp_stream>>;
using SecureWebSocket = boost::beast::websocket::stream<GatheringStream<TlsStream>>;

}  // namespace zv::tunnel
