/*
 * Prints a received request to standard output and answers 200 with a summary of it. It keeps no
 * state between requests.
 */
#include "relay/sample_receiver.h"

#include <fmt/format.h>

#include "base/platform/platform.h"

namespace zv::relay {

namespace {

constexpr std::size_t kShownBodyBytes = 1024;

}  // namespace

HttpResponse sampleReceiverAnswer(const HttpRequest& request) {
  std::string line = fmt::format("[sample-receiver] {} {} ({}, {} bytes)\n", request.method, request.target,
                                 request.header("content-type").empty() ? "no content type"
                                                                        : request.header("content-type"),
                                 request.body.size());
  if (!request.body.empty()) {
    // A body of 1500 bytes is printed as its first 1024 followed by " ...". The byte count in the
    // line above still gives the full size.
    line += "  " + request.body.substr(0, kShownBodyBytes) + (request.body.size() > kShownBodyBytes ? " ..." : "") + "\n";
  }
  (void)platform::writeStdStream(platform::StdStream::Output, line);

  // "path" carries the whole target, query included, unlike HttpRequest::path().
  HttpResponse r = jsonResponse(200, ordered_json{{"received", true},
                                                  {"method", request.method},
                                                  {"path", request.target},
                                                  {"bytes", request.body.size()}});
  r.headers.emplace_back("X-Sample-Receiver", "zendrova-relay");
  return r;
}

}  // namespace zv::relay
