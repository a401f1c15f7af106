#pragma once
// The connection handed to an upgrade handler of the test relay. Kept out of
// test_relay.h so that only the files that speak WebSocket pay for Beast.

#include <variant>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/test_relay.h"

namespace zv::test {

struct TestRelay::Upgrade {
  using PlainStream = boost::beast::tcp_stream;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  std::variant<PlainStream, TlsStream> stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;  // bytes read past the request
  TestRelay::Impl* relay = nullptr;
};

}  // namespace zv::test
