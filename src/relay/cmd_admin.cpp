// `user add`, `endpoint add` and `endpoint list`: the store managed from the
// command line.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/platform/platform.h"
#include "base/unicode_text.h"
#include "relay/password.h"
#include "relay/relay_commands.h"
#include "relay/store.h"

namespace zv::relay {

namespace {

// Applied after trimming, so spaces around a password do not help it reach the minimum.
constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMaxPasswordLength = 1024;

// Flushes at once, because a prompt such as "Password: " has no newline and could otherwise sit in
// the buffer while the program waits for input.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> onlyArgument(const std::vector<std::string>& args, const char* what) {
  if (args.size() != 1) return fail(fmt::format("expected exactly one {}, got {}", what, args.size()));
  return args.front();
}

Result<std::string> passwordFromStdin() {
  std::string text;
  char buf[512];
  // fread returns 0 at the end of input, which ends the loop. An input of 600 bytes arrives as 512
  // and then 88.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) {
    text.append(buf, n);
    // Checked after each block, so endless input is cut off with at most 1536 bytes held. The
    // count is of untrimmed bytes, a final newline included.
    if (text.size() > kMaxPasswordLength) return fail("the password on standard input is too long");
  }
  // Trimming drops the newline that echo or a password file leaves at the end.
  return std::string(zv::trimSpace(text));
}

Result<std::string> passwordFromTerminal() {
  say("Password: ");
  auto first = platform::readPassword();
  // Printed before the result is looked at, so that an error message also starts on its own line.
  say("\n");
  if (!first) return failWrap("read password", first.error());
  say("Repeat password: ");
  auto second = platform::readPassword();
  say("\n");
  if (!second) return failWrap("read password", second.error());
  // Compared as typed, before trimming: two entries that differ only in a trailing space do not
  // match.
  if (*first != *second) return fail("the passwords do not match");
  return std::string(zv::trimSpace(*first));
}

// Accepts "git_hub-2" but not "Git", "-a" or "a/b". A slash must stay out because the webhook
// entrance ends the slug at the first one. The empty test comes first, as front() on an empty
// string is undefined.
bool validSlug(const std::string& slug) {
  if (slug.empty() || slug.size() > 64 || slug.front() == '-' || slug.front() == '_') return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Checks the address and the password before the store is opened, so a rejected command never
// reaches it. The password itself goes no further than hashPassword; the store receives the hash.
Result<void> runUserAdd(const cmdline::Command& cmd, const std::vector<std::string>& args) {
  auto email = onlyArgument(args, "e-mail address");
  if (!email) return fail(email.error());
  if (email->find('@') == std::string::npos) return fail("not an e-mail address: " + *email);
  auto password = cmd.getBool("password-stdin") ? passwordFromStdin() : passwordFromTerminal();
  if (!password) return fail(password.error());
  if (password->size() < kMinPasswordLength) {
    return fail(fmt::format("the password must have at least {} characters", kMinPasswordLength));
  }
  auto store = Store::open(cmd.getString("data"));
  if (!store) return fail(store.error());
  const std::string name = cmd.getString("name").empty() ? *email : cmd.getString("name");
  auto user = (*store)->addUser(*email, name, "owner", hashPassword(*password));
  if (!user) return fail(user.error());
  say(fmt::format("Added user {} ({})\n", user->Email, user->ID));
  return {};
}

Result<void> runEndpointAdd(const cmdline::Command& cmd, const std::vector<std::string>& args) {
  auto slug = onlyArgument(args, "slug");
  if (!slug) return fail(slug.error());
  if (!validSlug(*slug)) {
    return fail("a slug is 1 to 64 of a-z, 0-9, '-' and '_', starting with a letter or digit: " + *slug);
  }
  // Refused here because the entrance treats zero and anything below it as no limit, so a mistyped
  // -5 would quietly remove the limit.
  if (cmd.getInt("rate-limit") < 0) return fail("--rate-limit must not be negative");
  auto store = Store::open(cmd.getString("data"));
  if (!store) return fail(store.error());
  EndpointRecord e;
  e.Slug = *slug;
  e.Name = cmd.getString("name").empty() ? *slug : cmd.getString("name");
  e.Description = cmd.getString("description");
  e.RateLimitPerSec = cmd.getInt("rate-limit");
  auto added = (*store)->addEndpoint(e);
  if (!added) return fail(added.error());
  // Printed from the record the store returned, since the ID is not set on the one built here.
  say(fmt::format("Added endpoint {} ({}); webhooks go to /hooks/{}\n", added->Slug, added->ID, added->Slug));
  return {};
}

Result<void> runEndpointList(const cmdline::Command& cmd) {
  auto store = Store::open(cmd.getString("data"));
  if (!store) return fail(store.error());
  auto list = (*store)->listEndpoints();
  if (!list) return fail(list.error());
  if (list->empty()) {
    say("No endpoints.\n");
    return {};
  }
  // The titles are an ordinary first row, so they take part in the width calculation and share the
  // printing loop.
  std::vector<std::vector<std::string>> rows{{"SLUG", "NAME", "RATE LIMIT", "ID"}};
  for (const auto& e : *list) {
    // A dash stands for no limit; a limit of 5 shows as 5/s.
    rows.push_back({e.Slug, e.Name, e.RateLimitPerSec > 0 ? fmt::format("{}/s", e.RateLimitPerSec) : "-", e.ID});
  }
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    // Each column becomes as wide as its longest cell: with the slugs "github" and "stripe", the
    // first column is 6 wide rather than the 4 of "SLUG".
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    // The inner braces take the width from the next argument. The last column is left out of the
    // loop and added unpadded, so lines do not end in filler spaces.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) line += fmt::format("{:<{}}  ", row[i], width[i]);
    say(line + row.back() + "\n");
  }
  return {};
}

}  // namespace

// Builds the group and its one subcommand. The flag names set here must match the strings
// runUserAdd reads.
std::unique_ptr<cmdline::Command> userCmd() {
  auto group = std::make_unique<cmdline::Command>("user", "Manage the relay's users");
  auto add = std::make_unique<cmdline::Command>(
      "add", "Add a user",
      "Add a user who can log in with zendrova. The password is asked for on the terminal, or read from\n"
      "standard input with --password-stdin. Usage: zendrova-relay user add EMAIL");
  addDataFlag(*add);
  add->addStringFlag("name", 0, "", "Display name (default: the e-mail address)");
  add->addBoolFlag("password-stdin", 0, false, "Read the password from standard input");
  // The action gets its command as an argument and captures nothing, so it does not depend on the
  // local pointer that is moved into the group below.
  add->setAction([](cmdline::Command& self, const std::vector<std::string>& args) { return runUserAdd(self, args); });
  group->addCommand(std::move(add));
  return group;
}

std::unique_ptr<cmdline::Command> endpointCmd() {
  auto group = std::make_unique<cmdline::Command>("endpoint", "Manage webhook endpoints");
  auto add = std::make_unique<cmdline::Command>(
      "add", "Add an endpoint",
      "Add an endpoint; webhooks sent to /hooks/SLUG reach the daemons that serve it.\n"
      "Usage: zendrova-relay endpoint add SLUG");
  addDataFlag(*add);
  add->addStringFlag("name", 0, "", "Display name (default: the slug)");
  add->addStringFlag("description", 0, "", "Description");
  // The default of 0 reaches the endpoint record unchanged and means no limit there.
  add->addIntFlag("rate-limit", 0, 0, "Webhooks accepted per second (0: no limit)");
  add->setAction([](cmdline::Command& self, const std::vector<std::string>& args) { return runEndpointAdd(self, args); });
  auto list = std::make_unique<cmdline::Command>("list", "List endpoints");
  addDataFlag(*list);
  list->setAction([](cmdline::Command& self, const std::vector<std::string>&) { return runEndpointList(self); });
  group->addCommand(std::move(add));
  group->addCommand(std::move(list));
  return group;
}

}  // namespace zv::relay
