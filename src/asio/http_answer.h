// The answer a Beast HTTP server writes: status, headers and a string body,
// with the framing (Content-Length, Connection) worked out from them.
#pragma once

#include <boost/beast/http.hpp>

#include <memory>
#include <string>

namespace zv {

using HttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// Shared, because the answer must outlive the asynchronous write that sends it.
template <class Headers>
std::shared_ptr<HttpAnswer> makeHttpAnswer(int status, const Headers& headers, std::string body, bool keepAlive) {
  auto out = std::make_shared<HttpAnswer>();
  out->version(11);
  out->result(static_cast<unsigned>(status));
  for (const auto& [name, value] : headers) out->insert(name, value);
  out->body() = std::move(body);
  out->keep_alive(keepAlive);
  out->prepare_payload();
  return out;
}

}  // namespace zv
