#pragma once
// Shared between the two files of the network side (and only them: Beast
// headers are slow to compile).

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "relay/server.h"

namespace zv::relay::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

struct ServerContext {
  ServerOptions options;
  RelayApp* app = nullptr;
  PlainHandler plain;
  asio::thread_pool* workers = nullptr;
};

// Takes over a connection whose request asked for the tunnel's WebSocket.
void startTunnelSession(PlainStream stream, Request request, std::string remote, ServerContext& ctx);
void startTunnelSession(TlsStream stream, Request request, std::string remote, ServerContext& ctx);

}  // namespace zv::relay::detail
