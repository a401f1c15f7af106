#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/platform.h"
#include "cli/commands.h"
#include "cli/root.h"
#include "daemon/auth.h"
#include "daemon/credentials.h"

namespace zv::cli {

namespace {

// White space as Go's unicode.IsSpace sees it, for the code point that
// starts at s[i] (of length len); false for anything else.
bool spaceAt(const std::string& s, std::size_t i, std::size_t& len) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  unsigned c = u(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  unsigned cp = 0;
  if (c >= 0xC2 && c <= 0xDF && left >= 2) {
    cp = ((c & 0x1Fu) << 6) | (u(i + 1) & 0x3Fu);
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF && left >= 3) {
    cp = ((c & 0x0Fu) << 12) | ((u(i + 1) & 0x3Fu) << 6) | (u(i + 2) & 0x3Fu);
    len = 3;
  } else {
    return false;
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Removes white space (ASCII and Unicode) at both ends, like Go's strings.TrimSpace.
std::string trimSpace(const std::string& s) {
  std::size_t b = 0, e = s.size(), len = 0;
  while (b < e && spaceAt(s, b, len)) b += len;
  while (e > b) {
    std::size_t start = e - 1;  // the first byte of the last code point
    while (start > b && e - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!spaceAt(s, start, len) || start + len != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// One line of standard input, up to and including the line feed. The end of
// input before a line feed is the error "EOF".
Result<std::string> readLine(std::FILE* in) {
  std::string line;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return fail(errnoText(errno));
      return fail("EOF");
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') return line;
  }
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<void> runLogin(const std::string& serverFlag) {
  const std::string serverURL = resolveServerURL(serverFlag);

  say(fmt::format("Logging in to {}\n\n", serverURL));
  say("  Email: ");
  auto line = readLine(stdin);
  if (!line) return failWrap("read email", line.error());
  const std::string email = trimSpace(*line);
  if (email.empty()) return fail("email is required");

  say("  Password: ");
  auto typed = platform::readPassword();
  say("\n");  // the user's Enter was not echoed
  if (!typed) return failWrap("read password", typed.error());
  const std::string password = trimSpace(*typed);
  if (password.empty()) return fail("password is required");

  say("\n");
  if (auto creds = daemon::Login(serverURL, email, password); !creds) return fail(creds.error());
  say("  Login successful!\n");
  say(fmt::format("  Credentials saved to {}\n", daemon::CredentialsPath()));
  return {};
}

std::unique_ptr<Command> loginCmd() {
  auto cmd = std::make_unique<Command>("login", "Authenticate with the Zendrova server",
                                       "Log in with your email and password. Credentials are stored locally.");
  cmd->addStringFlag("server", 0, "", "Server URL (default: saved or build default)");
  cmd->setAction([](Command& self, const std::vector<std::string>&) { return runLogin(self.getString("server")); });
  return cmd;
}

}  // namespace zv::cli
