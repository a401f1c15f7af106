// Running the command tree: finding the command, parsing its flags,
// reporting errors and serving help, the way cobra-based CLIs behave.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "cmdline/command.h"
#include "cmdline/completion.h"
#include "cmdline/flag_parse.h"

namespace zv::cmdline {

namespace {

void writeOut(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  // Flushing at once keeps help and error texts in the order they were written when both streams
  // share a terminal.
  std::fflush(f);
}

// The non-flag words of args, skipping the values of flags that take one.
std::vector<std::string> stripFlags(const std::vector<std::string>& args, Command& cmd) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are plain arguments and can't name a command.
    if (s == "--") break;
    // Only "--port" and "-p" can have their value in the next word; "--port=1" and "-p5" carry it
    // themselves and are passed over as one word.
    bool longWithValue = s.starts_with("--") && s.find('=') == std::string::npos;
    bool shortWithValue = !s.starts_with("--") && s.starts_with("-") && s.size() == 2;
    if (longWithValue || shortWithValue) {
      Flag* f = longWithValue ? cmd.findFlag(s.substr(2)) : cmd.findShorthand(s[1]);
      // An unknown flag counts as taking a value, so in `--bogus list extra` the word "list" is
      // skipped. Help is matched by its text because it isn't a declared flag.
      bool isBool = (f != nullptr && f->type == Flag::Type::Bool) || s == "--help" || s == "-h";
      if (!isBool) {
        // With at most one word left, that word can only be the flag's value: for {"--port", "80"}
        // at i = 0, 2 - 0 - 1 = 1, and the search ends.
        if (args.size() - i - 1 <= 1) break;
        ++i;
        continue;
      }
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// Descends the tree along the first non-flag word at each level.
Command* findCommand(Command& root, const std::vector<std::string>& args, std::vector<std::string>& rest) {
  Command* cmd = &root;
  rest = args;
  for (;;) {
    // Worked out again at each level, since which flags take a value depends on the command
    // reached.
    auto words = stripFlags(rest, *cmd);
    if (words.empty()) return cmd;
    Command* child = cmd->findChild(words.front());
    if (child == nullptr) return cmd;
    // The word was taken from rest, so the search finds it and erase gets a valid position. What
    // stays in rest are the flags and arguments for the command finally reached.
    auto it = std::find(rest.begin(), rest.end(), words.front());
    rest.erase(it);
    cmd = child;
  }
}

std::size_t levenshtein(std::string a, std::string b) {
  a = asciiLower(a);
  b = asciiLower(b);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string suggestionsFor(const Command& root, const std::string& typed) {
  std::vector<std::string> names;
  for (const auto& c : root.commands()) {
    if (c->hidden() || c->name() == "help") continue;
    std::string lowerName = asciiLower(c->name());
    // The prefix test catches short beginnings that the distance misses: "comp" is 6 edits away
    // from "completion" but still suggests it.
    if (levenshtein(typed, c->name()) <= 2 || lowerName.starts_with(asciiLower(typed))) names.push_back(c->name());
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : names) out += "\t" + n + "\n";
  return out;
}

std::unique_ptr<Command> helpCmd(Command& root, const Console& console) {
  auto cmd = std::make_unique<Command>(
      "help", "Help about any command",
      fmt::format("Help provides help for any command in the application.\nSimply type {} help [path to command] "
                  "for full details.",
                  root.name()));
  // The output function is copied because the console may be a temporary default argument, gone
  // before the action runs. The root is held by reference and must stay where it is.
  cmd->setAction([&root, out = console.out](Command&, const std::vector<std::string>& args) -> Result<void> {
    std::vector<std::string> rest;
    Command* target = findCommand(root, args, rest);
    // Only a first word that names no command is an unknown topic; with `help completion foo` the
    // help of "completion" is shown.
    if (target == &root && !stripFlags(rest, root).empty()) {
      std::string quoted;
      for (std::size_t i = 0; i < args.size(); ++i) quoted += (i ? " " : "") + std::string("`") + args[i] + "`";
      out(fmt::format("Unknown help topic [{}]\n", quoted) + usageText(root));
      return {};
    }
    out(helpText(*target));
    return {};
  });
  return cmd;
}

}  // namespace

void addDefaultCommands(Command& root, const Console& console) {
  // Each name is checked first, so the tree's own commands win and repeated calls add nothing. A
  // help command added earlier keeps the console it was given then.
  if (root.findChild("help") == nullptr) root.addCommand(helpCmd(root, console));
  if (root.findChild("completion") == nullptr) root.addCommand(completionCmd(root));
  if (root.findChild("__complete") == nullptr) root.addCommand(completeRequestCmd(root));
}

Console standardConsole() {
  return {[](std::string_view text) { writeOut(stdout, text); }, [](std::string_view text) { writeOut(stderr, text); }};
}

Result<void> execute(Command& root, const std::vector<std::string>& args, const Console& console) {
  addDefaultCommands(root, console);

  std::vector<std::string> rest;
  Command* cmd = findCommand(root, args, rest);
  if (cmd == &root && !root.commands().empty()) {
    auto words = stripFlags(rest, root);
    if (!words.empty()) {
      std::string msg = fmt::format("unknown command {} for {}{}", goQuote(words.front()), goQuote(root.name()),
                                    suggestionsFor(root, words.front()));
      console.err(fmt::format("Error: {}\nRun '{} --help' for usage.\n", msg, root.commandPath()));
      return fail(msg);
    }
  }

  auto reportWithUsage = [cmd, &console](const Error& e) {
    console.err("Error: " + e.message() + "\n" + usageText(*cmd) + "\n");
  };

  // The completion request takes the words as they are, flags included.
  if (cmd->name() == "__complete" && cmd->parent() == &root) return cmd->run(rest);

  // Already reported: the entry must not print the message again.
  auto reported = [cmd](const Error& e) -> std::unexpected<Error> {
    if (!cmd->plainErrors()) return fail(e);
    return fail(e.message(), Error::Kind::Reported);
  };

  auto parsed = parseFlags(*cmd, rest);
  if (!parsed) {
    reportWithUsage(parsed.error());
    return reported(parsed.error());
  }
  if (parsed->helpRequested || !cmd->runnable()) {
    console.out(helpText(*cmd));
    return {};
  }
  auto result = cmd->run(parsed->positional);
  std::fflush(stdout);
  if (!result) {
    const bool usageMistake = cmd->plainErrors() ? result.error().is(Error::Kind::Usage) : !cmd->usageSilenced();
    if (usageMistake) {
      reportWithUsage(result.error());
    } else {
      console.err("Error: " + result.error().message() + "\n");
    }
    return reported(result.error());
  }
  return {};
}

}  // namespace zv::cmdline
