#pragma once
// The two kinds of WebSocket stream a tunnel runs on.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace zv::tunnel {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using SecureWebSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace zv::tunnel
