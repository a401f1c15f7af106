#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/unicode_text.h"
#include "cli/commands.h"
#include "cli/root.h"
#include "api/auth.h"
#include "api/credentials.h"

namespace zv::cli {

namespace {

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

}  // namespace

namespace {

// The password that scripts and CI pipe in with --password-stdin: all of
// standard input, without surrounding white space.
Result<std::string> passwordFromStdin() {
  constexpr std::size_t kMaxBytes = 4096;
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) {
    text.append(buf, n);
    if (text.size() > kMaxBytes) return fail("read password: more than 4096 bytes on standard input");
  }
  if (std::ferror(stdin)) return fail(Error::wrap("read password", Error(errnoText(errno))));
  return std::string(zv::trimSpace(text));
}

}  // namespace

// Without flags the dialogue asks for both values; --email skips the first
// question and --password-stdin the second.
Result<void> runLogin(Context& ctx, const std::string& serverFlag, const std::string& emailFlag, bool passwordStdin) {
  if (passwordStdin && emailFlag.empty()) return fail("--password-stdin requires --email");
  const std::string serverURL = resolveServerURL(ctx.store, serverFlag);
  auto say = [&ctx](std::string_view text) { ctx.out.write(text); };

  say(fmt::format("Logging in to {}\n\n", serverURL));
  std::string email = std::string(zv::trimSpace(emailFlag));
  if (emailFlag.empty()) {
    say("  Email: ");
    auto line = readLine(stdin);
    if (!line) return failWrap("read email", line.error());
    email = std::string(zv::trimSpace(*line));
  }
  if (email.empty()) return fail("email is required");

  std::string password;
  if (passwordStdin) {
    auto piped = passwordFromStdin();
    if (!piped) return fail(piped.error());
    password = *piped;
  } else {
    say("  Password: ");
    auto typed = platform::readPassword();
    say("\n");  // the user's Enter was not echoed
    if (!typed) return failWrap("read password", typed.error());
    password = std::string(zv::trimSpace(*typed));
  }
  if (password.empty()) return fail("password is required");

  if (!passwordStdin) say("\n");
  if (auto creds = api::Login(serverURL, email, password, ctx.store.credentialStore()); !creds) return fail(creds.error());
  say("  Login successful!\n");
  say(fmt::format("  Credentials saved to {}\n", ctx.store.credentialsPath()));
  return {};
}

std::unique_ptr<cmdline::Command> loginCmd(Context& ctx) {
  auto cmd = std::make_unique<cmdline::Command>("login", "Authenticate with the Zendrova server",
                                       "Log in with your email and password. Credentials are stored locally.");
  cmd->addStringFlag("server", 0, "", "Server URL (default: saved or build default)");
  cmd->addStringFlag("email", 0, "", "Email to log in with, instead of asking for it");
  cmd->addBoolFlag("password-stdin", 0, false, "Read the password from standard input (requires --email)");
  cmd->setAction([&ctx](cmdline::Command& self, const std::vector<std::string>&) {
    return runLogin(ctx, self.getString("server"), self.getString("email"), self.getBool("password-stdin"));
  });
  return cmd;
}

}  // namespace zv::cli
