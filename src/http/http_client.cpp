/*
 * Performs HTTP transfers with libcurl and turns curl's callbacks and result codes into one answer
 * or one error. send loops over hops: it sets up the reused easy handle, runs it, then either
 * returns the answer or rewrites its copy of the request and goes round again. During a transfer,
 * onHeader and onBody fill a Transfer that lives for that hop, and send reads it afterwards. URL
 * parsing, origin comparison and proxy choice are separate helpers, so the shared options can also
 * be put on handles that send does not own.
 */
#include "http/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/headers.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "http/proxy_env.h"

namespace zv::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// ---- one transfer ----

struct Transfer {
  const HttpRequest* request = nullptr;
  int status = 0;
  bool headersComplete = false;  // of a final (not 1xx) answer
  HeaderList headers;
  std::string body;
  // The limit is worked out once per hop, when the first body bytes arrive.
  bool limitKnown = false;
  std::size_t limit = 0;
  // Tells a stop made by onBody apart from a real write error; curl reports both as
  // CURLE_WRITE_ERROR.
  bool stoppedEarly = false;
};

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl calls this once per head line. Returning anything but the number of bytes given would abort
// the transfer. Name and value are copied because curl's buffer is not kept after the call.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  AnswerHeadLine line = readAnswerHeadLine(std::string_view(data, n));
  switch (line.kind) {
    case AnswerHeadLine::Kind::status:
      // A new answer begins (an interim 1xx one, a proxy's, or the real one).
      t->headers.clear();
      t->status = line.status;
      t->headersComplete = false;
      break;
    case AnswerHeadLine::Kind::end:
      // The blank line after an interim answer such as 100 leaves this false, so a failure after
      // it still counts as a failed request.
      t->headersComplete = t->status >= 200;
      break;
    case AnswerHeadLine::Kind::field:
      t->headers.emplace_back(std::string(line.name), std::string(line.value));
      break;
    default:
      break;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // By the first body bytes the status and headers are in place, so both the redirect test and the
  // caller's limit can rely on them.
  if (!t->limitKnown) {
    t->limitKnown = true;
    if (isRedirectStatus(t->status) && !headerValue(t->headers, "Location").empty()) {
      t->limit = 0;  // the body of an answer that is followed is never read
    } else if (t->request->bodyLimit) {
      t->limit = t->request->bodyLimit(t->status);
    } else {
      t->limit = static_cast<std::size_t>(-1);
    }
  }
  // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes stored,
  // room is 2: a chunk of 5 adds 2 bytes and stops the transfer. A chunk that exactly fills the
  // room is accepted, and the stop comes with the next byte.
  std::size_t room = t->limit - std::min(t->limit, t->body.size());
  if (n > room) {
    t->body.append(data, room);
    t->stoppedEarly = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Cookie") || equalFold(name, "Cookie2") ||
         equalFold(name, "WWW-Authenticate");
}

}  // namespace

CurlSlist curlListOf(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      // A failed append leaves the old list as it was, so it has to be freed here. An empty input
      // also gives null; send adds at least one line, so there null does mean a lack of memory.
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return CurlSlist(list);
}

AnswerHeadLine readAnswerHeadLine(std::string_view text) {
  AnswerHeadLine line;
  if (text.starts_with("HTTP/")) {
    line.kind = AnswerHeadLine::Kind::status;
    // Room for three characters after the first space is required: "HTTP/1.1 200" has its space at
    // 8 and needs 12 characters.
    if (auto sp = text.find(' '); sp != text.npos && text.size() >= sp + 4) {
      int status = 0;
      // A non-digit sets a value so low that later digits cannot bring it above zero: "2x4" goes
      // 2, -1000, -9996 and ends as 0.
      for (char c : text.substr(sp + 1, 3)) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : -1000;
      line.status = status > 0 ? status : 0;
    }
    return line;
  }
  if (text == "\r\n" || text == "\n") {
    line.kind = AnswerHeadLine::Kind::end;
    return line;
  }
  if (text.empty()) return line;
  // Tested before the colon search, because folded text may itself contain a colon.
  if (text.front() == ' ' || text.front() == '\t') {
    line.kind = AnswerHeadLine::Kind::continuation;
    line.value = trimASCIISpace(text);
    return line;
  }
  auto colon = text.find(':');
  if (colon == text.npos || colon == 0) return line;
  line.kind = AnswerHeadLine::Kind::field;
  line.name = trimASCIISpace(text.substr(0, colon));
  line.value = trimASCIISpace(text.substr(colon + 1));
  return line;
}

Result<CurlUrl> parseCurlURL(std::string_view url, unsigned flags) {
  ensureCurlInitialised();
  CurlUrl u(curl_url());
  if (!u) return fail("out of memory");
  // The view need not end in a NUL, hence the temporary string; curl copies what it is given.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), flags);
  if (rc != CURLUE_OK) return fail(fmt::format("parse {}: {}", goQuote(url), asciiLower(curl_url_strerror(rc))));
  return u;
}

std::string curlURLPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

std::string requestOpName(std::string_view method) {
  std::string op = asciiLower(method);
  if (!op.empty()) op[0] = method[0];
  return op;
}

void ensureCurlInitialised() {
  static std::once_flag once;
  // Concurrent first callers wait here until the one initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

Result<URLOrigin> urlOrigin(std::string_view url) {
  // Any scheme is parsed here; which ones may be used is checked when sending.
  auto u = parseCurlURL(url, CURLU_NON_SUPPORT_SCHEME);
  if (!u) return fail(u.error());
  URLOrigin o;
  o.scheme = asciiLower(curlURLPart(u->get(), CURLUPART_SCHEME));
  o.host = asciiLower(curlURLPart(u->get(), CURLUPART_HOST));
  o.port = curlURLPart(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return o;
}

std::string proxyForURL(std::string_view url) {
  auto origin = urlOrigin(url);
  // A URL that does not parse gives an empty proxy, not an error; the caller learns of the bad URL
  // elsewhere.
  if (!origin || origin->host.empty() || (origin->scheme != "http" && origin->scheme != "https")) return "";
  std::string proxy = proxySetting(origin->scheme == "https");
  if (proxy.empty() || bypassesProxy(origin->host, origin->port)) return "";
  return proxy;
}

void applyCommonOptions(CURL* h, const std::string& url, std::chrono::milliseconds timeout) {
  applyCommonOptions(h, url, timeout, proxyForURL(url));
}

void applyCommonOptions(CURL* h, const std::string& url, std::chrono::milliseconds timeout,
                        const std::string& proxy) {
  ensureCurlInitialised();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl takes 0 as no time limit, so a zero or negative timeout becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (platform::usesSystemCertificateStore()) {
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // send follows redirects itself, which lets it filter headers and recheck the scheme and proxy
  // on each hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // An empty proxy string means a direct connection and stops curl from
  // reading the environment by its own (different) rules.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // The bypass rules were already applied when the proxy was chosen; the empty string keeps curl
  // from applying the environment's no_proxy on top.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // A proxy's answer to CONNECT is not part of the server's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// A blank or line break in the method would alter the request line. The scheme is not looked at
// here: send tests it on each hop, since a redirect can change it.
Result<void> HttpClient::checkRequest(const HttpRequest& request) {
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
    return fail(fmt::format("net/http: invalid method {}", goQuote(request.method)));
  }
  if (auto origin = urlOrigin(request.url); !origin) return fail(origin.error());
  return {};
}

Result<HttpResponse> HttpClient::send(const HttpRequest& original) const {
  ensureCurlInitialised();
  if (auto ok = checkRequest(original); !ok) return fail(ok.error());
  auto firstOrigin = urlOrigin(original.url);
  if (!firstOrigin) return fail(firstOrigin.error());

  CurlEasy easy(curl_easy_init());
  if (!easy) return fail(fmt::format("{} {}: cannot start a transfer", requestOpName(original.method), goQuote(original.url)));

  // One fixed deadline for the whole chain: with 30 s in total and 12 s spent on the first hop,
  // the second gets 18 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpRequest req = original;  // the request of the current hop
  for (int redirects = 0;; ++redirects) {
    // Captures req by reference, so the message names the method and URL of the hop that failed,
    // not those of the original call.
    auto failure = [&](std::string_view cause, Error::Kind kind = Error::Kind::Generic) {
      return fail(fmt::format("{} {}: {}", requestOpName(req.method), goQuote(req.url), cause), kind);
    };
    auto origin = urlOrigin(req.url);
    if (!origin) return failure(origin.error().message());
    if (origin->scheme != "http" && origin->scheme != "https") {
      return failure(fmt::format("unsupported protocol scheme {}", goQuote(origin->scheme)));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failure("request timed out", Error::Kind::TimedOut);

    CURL* h = easy.get();
    // The reset also drops the last hop's method, body and callback pointers, which refer to
    // objects that are gone or changed by now.
    curl_easy_reset(h);  // keeps the connection cache
    applyCommonOptions(h, req.url, left);
    // The empty string offers the encodings this curl can decode. Bodies reach onBody decoded, so
    // limits count decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    // Compared with the first origin, not the previous hop's. The headers stay in req and are
    // skipped per hop, so a chain that returns to the first origin sends them again.
    bool keepCredentials = *origin == *firstOrigin;
    std::vector<std::string> lines;
    for (const auto& [name, value] : req.headers) {
      if (!keepCredentials && isSensitiveHeader(name)) continue;
      // In curl's header syntax "Name;" sends the header with an empty value, whereas "Name:"
      // would remove it.
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // No headers of curl's own: no Expect, and no form Content-Type on a POST.
    lines.emplace_back("Expect:");
    if (headerValue(req.headers, "Content-Type").empty()) lines.emplace_back("Content-Type:");
    CurlSlist headerList = curlListOf(lines);
    if (!headerList) return failure("out of memory");
    // curl keeps the pointer without copying the list, so headerList must live until the transfer
    // is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // The custom method changes just the word on the request line. A PUT with a body is sent
      // through curl's POST path under the name PUT; a DELETE without one goes out with no body.
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.body || req.method == "POST") {
        // curl reads the body from req, which outlives the transfer.
        static const char noBody[] = "";
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets a body contain NUL bytes, where curl would otherwise measure it
        // with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : noBody);
      }
    }

    Transfer t;
    t.request = &req;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(h);
    std::string bodyError;
    // Reaching the body limit is a success, so the write error that onBody caused is let through.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedEarly)) {
      std::string cause = errbuf[0] != '\0' ? std::string(trimASCIISpace(errbuf)) : curl_easy_strerror(rc);
      // Before the answer's headers it is a failed request; after them, a
      // broken body, which is the reader's business.
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      // A timeout before the final head ends fails with TimedOut; one halfway through a 200 body
      // still returns the answer, with bodyError set.
      if (!t.headersComplete || code == 0) {
        return failure(cause, rc == CURLE_OPERATION_TIMEDOUT ? Error::Kind::TimedOut : Error::Kind::Generic);
      }
      bodyError = std::move(cause);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<int>(code);

    std::string location = headerValue(t.headers, "Location");
    // A redirect status without a Location, like a 304, is handed back as the final answer.
    if (!isRedirectStatus(t.status) || location.empty()) {
      HttpResponse resp;
      resp.status = t.status;
      resp.headers = std::move(t.headers);
      resp.body = std::move(t.body);
      resp.bodyError = std::move(bodyError);
      resp.url = req.url;
      return resp;
    }
    // The counter holds the redirects already followed: with a maximum of 10, ten are followed and
    // an eleventh fails.
    if (redirects >= maxRedirects) return failure(fmt::format("stopped after {} redirects", maxRedirects));

    // The target, resolved against the current URL by curl.
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return failure(fmt::format("failed to parse Location header {}", goQuote(location)));
    // The string belongs to the handle, so it is copied before the next hop resets it.
    std::string nextURL = next;

    if (t.status == 301 || t.status == 302 || t.status == 303) {
      if (req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.reset();
        // The body is gone, so the headers describing it must go too. A HEAD stays a HEAD, and 307
        // and 308 skip this block and keep method and body.
        std::erase_if(req.headers, [](const auto& kv) {
          return equalFold(kv.first, "Content-Type") || equalFold(kv.first, "Content-Length");
        });
      }
    }
    req.url = std::move(nextURL);
  }
}

}  // namespace zv::http
