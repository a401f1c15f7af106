#pragma once
// The two kinds of WebSocket stream a tunnel runs on; both write through
// the gathering layer, so that a run of answers leaves in one write.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tunnel/gathering_stream.h"

namespace zv::tunnel {

// On the io_context's own executor rather than the type-erased one: Beast
// tracks work on the stream's executor for each read of each frame, and
// the type-erased executor's copies and work tracking showed in profiles of
// large deliveries.
using TcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type,
                                             boost::beast::unlimited_rate_policy>;
using TlsStream = boost::beast::ssl_stream<TcpStream>;
using PlainWebSocket = boost::beast::websocket::stream<GatheringStream<TcpStream>>;
using SecureWebSocket = boost::beast::websocket::stream<GatheringStream<TlsStream>>;

}  // namespace zv::tunnel
