/*
 * Reads endpoint secrets from standard input or from the secrets file, and turns the scheme flags
 * into a checked configuration. Commands that take the flags first declare them on the command and
 * read them back in their action, so both halves must agree on flag names and defaults.
 */
#include "cli/secret_input.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/headers.h"
#include "base/platform/platform.h"
#include "base/text.h"

namespace zv::cli {

Result<std::string> secretFromStdin() {
  constexpr std::size_t maxBytes = 4096;
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) {
    text.append(buf, n);
    // The limit counts raw bytes before trimming: 4096 bytes pass, but a 4096-byte secret with a
    // newline after it is refused. Checking after each block of at most 512 bytes keeps the text
    // from growing past 4608.
    if (text.size() > maxBytes) return fail("read secret: more than 4096 bytes on standard input");
  }
  // fread returns 0 at the end of input and on an error alike; without this test a secret cut
  // short by an error would be accepted.
  if (std::ferror(stdin)) return fail("read secret: standard input cannot be read");
  std::string secret(trimASCIISpace(text));
  if (secret.empty()) return fail("read secret: standard input is empty; pipe the secret in, e.g. from a file");
  return secret;
}

std::string secretsFilePath(Context& ctx) { return signature::secretsPath(ctx.store.configDir()); }

Result<signature::Secrets> loadEndpointSecrets(Context& ctx) { return signature::loadSecrets(secretsFilePath(ctx)); }

void addSchemeFlags(cmdline::Command& cmd, bool schemeRequired) {
  cmd.addStringFlag("scheme", 0, "",
                    std::string(schemeRequired ? "" : "With --secret-stdin: ") +
                        "Signing scheme: stripe, github, standard (Standard Webhooks, Svix), slack, shopify, gitlab "
                        "or hmac");
  cmd.addStringFlag("header", 0, "", "hmac: the header that carries the signature");
  cmd.addStringFlag("algorithm", 0, "sha256", "hmac: sha256 or sha1");
  cmd.addStringFlag("encoding", 0, "hex", "hmac: hex or base64");
  cmd.addStringFlag("prefix", 0, "", "hmac: text before the signature, such as \"sha256=\"");
}

Result<signature::SchemeConfig> readSchemeFlags(const cmdline::Command& c) {
  if (c.getString("scheme").empty()) return fail("--scheme is required: stripe, github, standard, slack, shopify, gitlab or hmac");
  auto scheme = signature::parseScheme(c.getString("scheme"));
  if (!scheme) return fail(scheme.error());
  signature::SchemeConfig config{.scheme = *scheme};
  if (*scheme != signature::Scheme::hmac) {
    // Asks whether a flag was given, not what it holds, since algorithm and encoding have
    // defaults. So `--scheme stripe --algorithm sha256` is refused although sha256 is the default.
    for (const char* flag : {"header", "algorithm", "encoding", "prefix"}) {
      if (c.flagChanged(flag)) return fail(fmt::format("--{} is only for --scheme hmac", flag));
    }
    return config;
  }
  config.header = c.getString("header");
  if (!isHeaderToken(config.header)) return fail("--scheme hmac needs --header NAME, the header that carries the signature");
  auto algorithm = signature::parseAlgorithm(c.getString("algorithm"));
  if (!algorithm) return fail(algorithm.error());
  auto encoding = signature::parseEncoding(c.getString("encoding"));
  if (!encoding) return fail(encoding.error());
  config.algorithm = *algorithm;
  config.encoding = *encoding;
  config.prefix = c.getString("prefix");
  return config;
}

}  // namespace zv::cli
