// Help and usage texts in the layout developers know from cobra-based CLIs.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cmdline/command.h"

namespace zv::cmdline {

namespace {

constexpr std::size_t kMinNamePadding = 11;

// Strips the end of a text so that the caller alone decides how many blank lines follow.
std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<const Command*> sortedChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.commands()) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// The parent test keeps a root that happens to be named "help" from counting.
bool isHelpCommand(const Command& c) { return c.name() == "help" && c.parent() != nullptr; }

// A command without an action is available if some command below it is. A hidden one is not,
// whatever it contains.
bool isAvailable(const Command& c) {
  if (c.hidden() || isHelpCommand(c)) return false;
  if (c.runnable()) return true;
  return std::any_of(c.commands().begin(), c.commands().end(), [](const auto& k) { return isAvailable(*k); });
}

bool hasAvailableSubCommands(const Command& c) {
  return std::any_of(c.commands().begin(), c.commands().end(), [](const auto& k) { return isAvailable(*k); });
}

// The flag list with the help flag, sorted by name, aligned like pflag.
std::string flagUsages(const Command& cmd) {
  // Works on copies, so sorting leaves the command's declaration order alone.
  std::vector<Flag> flags;
  for (const auto& f : cmd.flags()) {
    if (!f.hidden) flags.push_back(f);
  }
  flags.push_back(helpFlag(cmd));
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });

  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t maxlen = 0;
  for (const auto& f : flags) {
    // Both beginnings put the long name in the same column: "  -p, " is six characters wide, like
    // the six spaces used without a letter.
    std::string left = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name) : "      --" + f.name;
    if (f.type == Flag::Type::Int) left += " int";
    if (f.type == Flag::Type::String) left += " string";
    if (f.type == Flag::Type::StringArray) left += " stringArray";
    maxlen = std::max(maxlen, left.size());
    lines.emplace_back(left, f.usage + flagDefaultText(f));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    // Pads to the longest left part plus three: with maxlen 12, a left part of 10 gets 2 + 3 = 5
    // spaces.
    out += left + std::string(maxlen - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace

std::string flagDefaultText(const Flag& f) {
  switch (f.type) {
    case Flag::Type::Bool:
      // Defaults of false, 0 and the empty string are not shown, nor is one for StringArray.
      return f.boolDefault ? " (default true)" : "";
    case Flag::Type::Int:
      return f.intDefault != 0 ? fmt::format(" (default {})", f.intDefault) : "";
    case Flag::Type::String:
      return f.stringDefault.empty() ? "" : fmt::format(" (default {})", goQuote(f.stringDefault));
    case Flag::Type::StringArray:
      return "";
  }
  return "";
}

bool isAvailableCommand(const Command& c) { return isAvailable(c); }

std::string usageText(const Command& cmd) {
  std::string out = "Usage:";
  if (cmd.runnable()) {
    out += "\n  " + cmd.commandPath() + (cmd.argsUsage().empty() ? "" : " " + cmd.argsUsage()) + " [flags]";
  }
  if (hasAvailableSubCommands(cmd)) out += "\n  " + cmd.commandPath() + " [command]";
  if (!cmd.examples().empty()) out += "\n\nExamples:\n" + trimTrailingSpace(cmd.examples());
  if (hasAvailableSubCommands(cmd)) {
    std::size_t padding = kMinNamePadding;
    for (const auto& c : cmd.commands()) padding = std::max(padding, c->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : sortedChildren(cmd)) {
      if (!isAvailable(*c) && !isHelpCommand(*c)) continue;
      out += "\n  " + c->name() + std::string(padding - c->name().size(), ' ') + " " + c->shortDesc();
    }
  }
  out += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(cmd));
  if (hasAvailableSubCommands(cmd)) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", cmd.commandPath());
  }
  return out + "\n";
}

std::string helpText(const Command& cmd) {
  std::string out;
  // The short description stands in when there is no long one; with neither, the text starts at
  // the usage.
  const std::string& desc = cmd.longDesc().empty() ? cmd.shortDesc() : cmd.longDesc();
  if (!desc.empty()) out += trimTrailingSpace(desc) + "\n\n";
  return out + usageText(cmd);
}

}  // namespace zv::cmdline
