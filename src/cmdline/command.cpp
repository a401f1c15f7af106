/*
 * Implements the command tree: each command owns its children and its declared flags, and knows
 * its parent through a plain pointer. A declaration puts the default into the flag's current
 * value, findFlag and findShorthand give out the flag for changing, and the typed getters read
 * whatever value it then holds. Settings such as plain errors are looked up along the parent
 * chain.
 */
#include "cmdline/command.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace zv::cmdline {

Command::Command(std::string name, std::string shortDesc, std::string longDesc)
    : name_(std::move(name)), short_(std::move(shortDesc)), long_(std::move(longDesc)) {}

Command& Command::addCommand(std::unique_ptr<Command> child) {
  // The child keeps this address, so a command must not be moved once it has children. The
  // returned reference stays valid when more children are added, since the list holds pointers.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Looks at direct children only and needs the exact name; of two with the same name, the first
// added wins.
Command* Command::findChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

void Command::addBoolFlag(std::string name, char shorthand, bool def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = Flag::Type::Bool;
  f.usage = std::move(usage);
  // The value starts as the default, and the default is kept apart so that help can show it after
  // the value has changed.
  f.boolValue = f.boolDefault = def;
  flags_.push_back(std::move(f));
}

void Command::addStringFlag(std::string name, char shorthand, std::string def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = Flag::Type::String;
  f.usage = std::move(usage);
  f.stringValue = f.stringDefault = std::move(def);
  flags_.push_back(std::move(f));
}

void Command::addIntFlag(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = Flag::Type::Int;
  f.usage = std::move(usage);
  f.intValue = f.intDefault = def;
  flags_.push_back(std::move(f));
}

void Command::addStringArrayFlag(std::string name, char shorthand, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = Flag::Type::StringArray;
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
}

// The pointer leads into the flags_ vector, so declaring another flag can invalidate it.
Flag* Command::findFlag(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::findShorthand(char c) {
  for (auto& f : flags_) {
    // The test for 0 keeps flags without a short form from matching a zero character.
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

const Flag& Command::flagOrDie(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f;
  }
  // Asking for a flag that was never declared is a programming error.
  fmt::print(stderr, "internal error: command {} has no flag --{}\n", name_, name);
  std::abort();
}

// The getters do not check the flag's type: getBool on a string flag returns the untouched false,
// while an undeclared name aborts the program.
bool Command::getBool(std::string_view name) const { return flagOrDie(name).boolValue; }
const std::string& Command::getString(std::string_view name) const { return flagOrDie(name).stringValue; }
std::int64_t Command::getInt(std::string_view name) const { return flagOrDie(name).intValue; }
const std::vector<std::string>& Command::getStringArray(std::string_view name) const {
  return flagOrDie(name).arrayValue;
}
bool Command::flagChanged(std::string_view name) const { return flagOrDie(name).changed; }

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name_;
  // Goes up to the root first and adds names on the way back: "zendrova", then "zendrova
  // endpoints", then "zendrova endpoints list".
  return parent_->commandPath() + " " + name_;
}

bool Command::plainErrors() const {
  // One command with the setting is enough for everything below it; a subcommand cannot switch it
  // off.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->plainErrors_) return true;
  }
  return false;
}

std::unexpected<Error> usageError(std::string message) { return fail(std::move(message), Error::Kind::Usage); }

Flag helpFlag(const Command& cmd) {
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.usage = "help for " + cmd.name();
  return help;
}

Action notImplemented() {
  return [](Command&, const std::vector<std::string>&) -> Result<void> { return fail("not implemented yet"); };
}

}  // namespace zv::cmdline
