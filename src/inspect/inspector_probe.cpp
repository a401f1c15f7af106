// Whether a daemon's inspector is still there and is this user's: its
// inspect.json may be left over from a process that was killed, and another
// program (or another user's page) may have its port now.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "inspect/inspect_address.h"
#include "inspect/inspector_run.h"
#include "inspect/request_guard.h"

namespace zv::inspect {

namespace beast = boost::beast;
namespace http = beast::http;

std::string openingURL(const std::string& url, const std::string& secret) {
  return url + "?" + std::string(kSecretParam) + "=" + secret;
}

Result<json> askPageStatus(const std::string& address, const std::string& secret, std::chrono::milliseconds timeout) {
  auto parsed = parseInspectAddress(address);
  if (!parsed) return fail(parsed.error());
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(parsed->host, ec);
  if (ec) return fail("inspector address " + address + ": not an IP address");
  if (ip.is_unspecified()) ip = boost::asio::ip::make_address("127.0.0.1");
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();

  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
  req.set(http::field::host, host + ":" + std::to_string(parsed->port));
  req.set(http::field::authorization, "Bearer " + secret);
  http::response<http::string_body> res;
  boost::system::error_code result = boost::asio::error::timed_out;
  stream.expires_after(timeout);
  stream.async_connect({ip, parsed->port}, [&](boost::system::error_code c) {
    if (c) return void(result = c);
    http::async_write(stream, req, [&](boost::system::error_code w, std::size_t) {
      if (w) return void(result = w);
      http::async_read(stream, buffer, res, [&](boost::system::error_code r, std::size_t) { result = r; });
    });
  });
  ioc.run();
  if (result) return fail("the inspector at " + address + " does not answer: " + result.message());
  if (res.result_int() != 200) return fail("the inspector at " + address + " is not this user's page");
  auto doc = parseJSON(res.body());
  if (!doc || !doc->is_object() || !doc->contains("tunnel"))
    return fail("the inspector at " + address + " is not this user's page");
  return *doc;
}

}  // namespace zv::inspect
