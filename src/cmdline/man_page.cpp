#include "cmdline/man_page.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace zv::cmdline {

namespace {

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// \fB, \fI and \fR switch to bold, italic and back to roman. An Int flag "port" with the letter p
// gives `\fB\-p\fR, \fB\-\-port\fR \fIint\fR`.
std::string flagTerm(const Flag& f) {
  std::string term = f.shorthand != 0 ? fmt::format("\\fB\\-{}\\fR, ", f.shorthand) : "";
  term += "\\fB\\-\\-" + roffEscape(f.name) + "\\fR";
  if (f.type == Flag::Type::Int) term += " \\fIint\\fR";
  if (f.type == Flag::Type::String) term += " \\fIstring\\fR";
  if (f.type == Flag::Type::StringArray) term += " \\fIstring\\fR";
  return term;
}

void describe(const Command& cmd, std::string& out) {
  std::vector<const Command*> children;
  for (const auto& c : cmd.commands()) {
    if (isAvailableCommand(*c)) children.push_back(c.get());
  }
  std::sort(children.begin(), children.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });

  if (cmd.parent() != nullptr) {
    out += ".SS \"" + roffEscape(cmd.commandPath()) + "\"\n";
    const std::string& desc = cmd.longDesc().empty() ? cmd.shortDesc() : cmd.longDesc();
    out += roffEscape(desc) + "\n";
    out += ".PP\n";
    if (cmd.runnable()) {
      const std::string args = cmd.argsUsage().empty() ? "" : " " + cmd.argsUsage();
      out += ".B " + roffEscape(cmd.commandPath() + args + " [flags]") + "\n.br\n";
    }
    if (!children.empty()) out += ".B " + roffEscape(cmd.commandPath() + " [command]") + "\n";
    std::vector<Flag> flags;
    for (const auto& f : cmd.flags()) {
      if (!f.hidden) flags.push_back(f);
    }
    std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
    for (const auto& f : flags) {
      out += ".TP\n" + flagTerm(f) + "\n" + roffEscape(f.usage + flagDefaultText(f)) + "\n";
    }
    if (!cmd.examples().empty()) {
      std::string examples = roffEscape(cmd.examples());
      if (!examples.ends_with('\n')) examples += '\n';
      out += ".PP\nExamples:\n.nf\n" + examples + ".fi\n";
    }
  }
  for (const Command* c : children) describe(*c, out);
}

}  // namespace

std::string roffEscape(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // A period or apostrophe at the start of a line begins a roff request. The zero-width \& in
    // front prevents that and prints nothing, so it does no harm when the caller puts the text in
    // mid-line.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      // \e prints a backslash; a bare one would start an escape.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string manPage(const Command& root, std::string_view version) {
  const std::string name = root.name();
  std::string out = fmt::format(".TH \"{}\" \"1\" \"\" \"{} {}\" \"User Commands\"\n", upper(name), roffEscape(name),
                                roffEscape(version));
  // Tools that index manual pages expect this "name \- description" form on one line.
  out += ".SH NAME\n" + roffEscape(name) + " \\- " + roffEscape(root.shortDesc()) + "\n";
  out += ".SH SYNOPSIS\n.B " + roffEscape(name) + "\n[\\fIcommand\\fR] [\\fIflags\\fR]\n";
  out += ".SH DESCRIPTION\n" + roffEscape(root.longDesc().empty() ? root.shortDesc() : root.longDesc()) + "\n";
  out += ".PP\nEvery command takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR for its help.\n";
  out += ".SH COMMANDS\n";
  describe(root, out);
  return out;
}

}  // namespace zv::cmdline
