#pragma once
// A small command tree in the style of the CLIs developers already know:
// nested commands, long and one-letter flags, generated help, a `help` and
// a `completion` command, and the familiar error report.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv::cmdline {

class Command;

// A command's action: gets the command (for its flags) and the words left
// over after the flags.
using Action = std::function<Result<void>(Command&, const std::vector<std::string>&)>;

struct Flag {
  // StringArray: repeatable, every value kept in order (pflag's stringArray).
  enum class Type { Bool, String, Int, StringArray };
  std::string name;
  char shorthand = 0;  // 0 when the flag has no one-letter form
  Type type = Type::Bool;
  std::string usage;
  // Current value, in text form for strings, parsed for the others.
  bool boolValue = false;
  std::string stringValue;
  std::int64_t intValue = 0;
  std::vector<std::string> arrayValue;
  // Default, as shown in help.
  bool boolDefault = false;
  std::string stringDefault;
  std::int64_t intDefault = 0;
  bool changed = false;  // given on the command line
  bool hidden = false;
};

class Command {
 public:
  Command(std::string name, std::string shortDesc, std::string longDesc = "");

  const std::string& name() const { return name_; }
  const std::string& shortDesc() const { return short_; }
  const std::string& longDesc() const { return long_; }

  void setAction(Action action) { action_ = std::move(action); }
  bool runnable() const { return static_cast<bool>(action_); }
  void setHidden(bool hidden) { hidden_ = hidden; }
  // The positional arguments as the usage line shows them: "ID", "[ID...]".
  void setArgsUsage(std::string args) { argsUsage_ = std::move(args); }
  const std::string& argsUsage() const { return argsUsage_; }
  // Example command lines with a comment each, shown under "Examples:".
  void setExamples(std::string examples) { examples_ = std::move(examples); }
  const std::string& examples() const { return examples_; }
  // Errors in the manner of gh: a failure of the work is one line
  // ("Error: ..."), the usage only follows a usage mistake (a parser error,
  // or an action's error of kind Usage). Holds for the subcommands too.
  void setPlainErrors() { plainErrors_ = true; }
  bool plainErrors() const;
  bool hidden() const { return hidden_; }
  // Called by an action once its words and flags are known to be right: a
  // failure after that is the work's, and its report leaves out the usage.
  void silenceUsage() { usageSilenced_ = true; }
  bool usageSilenced() const { return usageSilenced_; }

  Command& addCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* parent() const { return parent_; }
  Command* findChild(std::string_view name) const;

  // Flag declaration (in declaration order; help lists them sorted by name).
  void addBoolFlag(std::string name, char shorthand, bool def, std::string usage);
  void addStringFlag(std::string name, char shorthand, std::string def, std::string usage);
  void addIntFlag(std::string name, char shorthand, std::int64_t def, std::string usage);
  void addStringArrayFlag(std::string name, char shorthand, std::string usage);

  bool getBool(std::string_view name) const;
  const std::string& getString(std::string_view name) const;
  std::int64_t getInt(std::string_view name) const;
  const std::vector<std::string>& getStringArray(std::string_view name) const;
  // Whether the user gave the flag explicitly.
  bool flagChanged(std::string_view name) const;

  std::vector<Flag>& flags() { return flags_; }
  const std::vector<Flag>& flags() const { return flags_; }
  Flag* findFlag(std::string_view name);
  Flag* findShorthand(char c);

  // "zendrova endpoints list"
  std::string commandPath() const;

  Result<void> run(const std::vector<std::string>& args) { return action_(*this, args); }

 private:
  const Flag& flagOrDie(std::string_view name) const;

  std::string name_, short_, long_, argsUsage_, examples_;
  bool plainErrors_ = false;
  Action action_;
  bool hidden_ = false;
  bool usageSilenced_ = false;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
};

// Where the framework writes help (out) and error reports (err).
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
// Standard output and error, each text flushed at once.
Console standardConsole();

// Runs the tree with the given words (without the program name), reporting
// errors and help the usual way. Returns the error of a failed command (the
// report has already been written; of kind Reported when the command has
// plain errors, so that the caller adds nothing), or nothing. The completion commands
// write to standard output whatever the console.
Result<void> execute(Command& root, const std::vector<std::string>& args, const Console& console = standardConsole());

// Adds the `help`, `completion` and hidden `__complete` commands that
// `execute` gives every tree, unless the tree has its own.
void addDefaultCommands(Command& root, const Console& console = standardConsole());

// Help and usage texts, as printed.
std::string helpText(const Command& cmd);
std::string usageText(const Command& cmd);

// The -h/--help flag every command has, as help and completion list it.
Flag helpFlag(const Command& cmd);
// A flag's default as help shows it after the usage (" (default 8080)"); empty when none is shown.
std::string flagDefaultText(const Flag& f);
// Whether help lists the command among the available ones.
bool isAvailableCommand(const Command& c);

// A mistake on the command line, shown with the command's usage.
std::unexpected<Error> usageError(std::string message);

// A command that is registered for help but not built yet.
Action notImplemented();

}  // namespace zv::cmdline
