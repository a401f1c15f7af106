/*
 * Writes fresh signature headers into a request. sign checks the secret, chooses the header family
 * from what the request carries, has computeSignature do the computation and then replaces the
 * headers through setHeader. For schemes with a timestamp, the same value of now goes into the
 * signed content, the header and the result, as the receiver recomputes the signature from what
 * the headers say.
 */
#include "signature/sign.h"

#include <fmt/format.h>

#include "signature/signed_content.h"

namespace zv::signature {

std::string resignedLine(const Resigned& r) {
  if (r.timestamp) return fmt::format("re-signed {} (t={})", r.header, *r.timestamp);
  return fmt::format("re-signed {}", r.header);
}

Result<Resigned> sign(const SchemeConfig& c, std::string_view secret, Headers& headers, std::string_view body,
                      std::int64_t now, const std::function<std::string()>& newID) {
  // Done before any header is touched, so a bad secret leaves the request as it was.
  if (auto ok = checkSecret(c, secret); !ok) return fail(ok.error());
  Resigned out;
  // Must be read before the headers change, as it depends on which of them the request has.
  out.header = signatureHeaderName(c, headers);
  auto signature = [&](SignedInput in, bool sha1 = false) { return computeSignature(c, secret, in, sha1); };
  switch (c.scheme) {
    case Scheme::stripe: {
      auto s = signature({body, now});
      if (!s) return fail(s.error());
      setHeader(headers, out.header, fmt::format("t={},v1={}", now, *s));
      out.timestamp = now;
      break;
    }
    case Scheme::github: {
      auto s = signature({body});
      if (!s) return fail(s.error());
      const bool hadSha1 = findHeader(headers, "X-Hub-Signature").has_value();
      // Written even when the request had only the SHA-1 header, and reported as the signature's
      // header in either case.
      setHeader(headers, "X-Hub-Signature-256", "sha256=" + *s);
      out.header = "X-Hub-Signature-256";
      if (hadSha1) {
        auto old = signature({body}, true);
        if (!old) return fail(old.error());
        setHeader(headers, "X-Hub-Signature", "sha1=" + *old);
      }
      break;
    }
    case Scheme::standard: {
      const bool svix = out.header == "Svix-Signature";
      const std::string idHeader = svix ? "Svix-Id" : "Webhook-Id";
      std::string id = findHeader(headers, idHeader).value_or("");
      // The ID is part of the signed content, so it must be settled before signing. Without a
      // generator it comes from the time: msg_1767362400.
      if (id.empty()) id = newID ? newID() : fmt::format("msg_{}", now);
      auto s = signature({body, now, id});
      if (!s) return fail(s.error());
      setHeader(headers, idHeader, id);
      setHeader(headers, svix ? "Svix-Timestamp" : "Webhook-Timestamp", std::to_string(now));
      setHeader(headers, out.header, "v1," + *s);
      out.timestamp = now;
      break;
    }
    case Scheme::slack: {
      auto s = signature({body, now});
      if (!s) return fail(s.error());
      setHeader(headers, "X-Slack-Request-Timestamp", std::to_string(now));
      setHeader(headers, out.header, "v0=" + *s);
      out.timestamp = now;
      break;
    }
    case Scheme::shopify:
    case Scheme::hmac: {
      // These sign the body alone, so the result carries no timestamp.
      auto s = signature({body});
      if (!s) return fail(s.error());
      setHeader(headers, out.header, c.prefix + *s);
      break;
    }
    case Scheme::gitlab:
      // The token is the secret itself, and computeSignature returns an error for this scheme.
      setHeader(headers, out.header, std::string(secret));
      break;
  }
  return out;
}

}  // namespace zv::signature
