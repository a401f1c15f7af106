#pragma once
// HTTP on libcurl: the settings every transfer of the program shares
// (certificate verification, proxies from the environment, no signals,
// http and https only), and blocking requests that follow redirects
// themselves so that credentials never reach another origin.
//
// The shared settings are usable on any easy handle, including the ones a
// curl multi handle drives; HttpClient is the blocking, one-request-at-a-time
// client of the REST API.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zv::http {

// Runs curl_global_init once per process; every function here calls it.
void ensureCurlInitialised();

// A URL parsed by curl's URL API, freed with it.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
// Fails with `parse "URL": <reason>`; `flags` are curl_url_set's.
Result<CurlUrl> parseCurlURL(std::string_view url, unsigned flags);
// One part of a parsed URL; empty when it has none.
std::string curlURLPart(CURLU* url, CURLUPart part, unsigned flags = 0);

// Easy handles and header lists, freed with curl.
struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
// The lines as one curl list; null when memory runs out.
CurlSlist curlListOf(const std::vector<std::string>& lines);

// One line of an answer's head as curl hands it to a header callback: the
// status line that starts an answer (an interim one, a redirect hop's or
// the final one), a header field, the folded continuation of the field
// before it, or the blank line that ends the head.
struct AnswerHeadLine {
  enum class Kind { status, field, continuation, end, other };
  Kind kind = Kind::other;
  int status = 0;              // status: the code, 0 when it is not three digits
  std::string_view name;       // field: trimmed
  std::string_view value;      // field and continuation: trimmed
};
AnswerHeadLine readAnswerHeadLine(std::string_view line);

// The operation word of a request's failure text, `Post "URL": cause`: the
// method's first letter as given, the rest in lower case ("Get", "Post").
std::string requestOpName(std::string_view method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, compared case-insensitively; empty when absent.
std::string headerValue(const HeaderList& headers, std::string_view name);

// Scheme, host and port of a URL, the way curl reads it. The scheme and
// host are lower case, an IPv6 host keeps its brackets, and the port is the
// scheme's default when the URL gives none.
struct URLOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const URLOrigin&) const = default;
};
Result<URLOrigin> urlOrigin(std::string_view url);

// The proxy to use for a URL (as curl takes it), empty for a direct
// connection: HTTP_PROXY (http URLs) or HTTPS_PROXY (https URLs) and
// NO_PROXY, each read in upper case first and then in lower case, so that
// an upper-case HTTP_PROXY counts too (curl alone ignores it). Loopback
// hosts never use a proxy.
std::string proxyForURL(std::string_view url);

// Puts the shared settings on an easy handle for a transfer to `url`:
// overall time limit, no signals, certificate and host name verification
// against the system's certificate store, http/https only, curl's automatic
// redirects off, and the proxy chosen by proxyForURL (set explicitly, so
// curl's own reading of the environment never applies).
void applyCommonOptions(CURL* handle, const std::string& url, std::chrono::milliseconds timeout);
// The same with the proxy already chosen by proxyForURL, for callers that
// decide it once per target.
void applyCommonOptions(CURL* handle, const std::string& url, std::chrono::milliseconds timeout,
                        const std::string& proxy);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given. Authorization, Cookie and WWW-Authenticate are dropped
  // when a redirect leads to another scheme, host or port.
  HeaderList headers;
  std::optional<std::string> body;
  // How many bytes of the answer's body to keep, given the answer's status;
  // the transfer ends once that many have arrived, as when a reader stops
  // reading and closes the body. Unset: the whole body.
  std::function<std::size_t(int status)> bodyLimit;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final answer
  std::string body;    // at most bodyLimit(status) bytes
  // Set when the body broke off after the headers had arrived (the
  // connection failed, the time ran out): what did arrive is in `body`.
  std::string bodyError;
  std::string url;     // the URL that gave the final answer
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

// A blocking HTTP client. Redirects are followed (at most maxRedirects);
// 301/302/303 turn a request other than GET or HEAD into a GET without a
// body, 307/308 repeat it as it was. The time limit covers the whole
// exchange, redirects included.
class HttpClient {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{30000};

  std::chrono::milliseconds timeout = defaultTimeout;
  int maxRedirects = 10;

  // Transport failures read like Go's: `Get "URL": <cause>`. An URL that
  // cannot be parsed fails with `parse "URL": <cause>` before anything is
  // sent (callers report it as a failure to create the request).
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Whether the request can be made at all (a parsable http or https URL).
  static Result<void> checkRequest(const HttpRequest& request);
};

}  // namespace zv::http
