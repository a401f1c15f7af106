// Whether a daemon's inspector is still there: its inspect.json may be left
// over from a process that was killed.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "inspect/inspect_address.h"
#include "inspect/inspector_run.h"

namespace zv::inspect {

bool inspectorAnswers(const std::string& address, std::chrono::milliseconds timeout) {
  auto parsed = parseInspectAddress(address);
  if (!parsed) return false;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(parsed->host, ec);
  if (ec) return false;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  bool connected = false;
  socket.async_connect({ip.is_unspecified() ? boost::asio::ip::make_address("127.0.0.1") : ip, parsed->port},
                       [&](boost::system::error_code result) { connected = !result; });
  ioc.run_for(timeout);
  return connected;
}

}  // namespace zv::inspect
