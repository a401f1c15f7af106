/*
 * Pulls the program to run out of a task document by plain text search, without building an XML
 * tree. The character data is checked first, then the fields are looked up from the first <Exec>
 * onward.
 */
#include "task_xml.h"

#include "base/path.h"
#include "base/xml_text.h"

namespace zv::standin {

namespace {

// Every stretch of character data between tags must be valid (no bare '&').
bool characterDataValid(std::string_view xml) {
  std::size_t pos = 0;
  while ((pos = xml.find('>', pos)) != std::string_view::npos) {
    // For "<a>x</a>" the first pass checks "x", and the next checks the empty rest after the last
    // '>'.
    auto next = xml.find('<', pos + 1);
    if (next == std::string_view::npos) next = xml.size();
    if (!xmlUnescape(xml.substr(pos + 1, next - pos - 1))) return false;
    pos = next;
  }
  return true;
}

// The unescaped text of the first <name>...</name> at or after `from`.
std::optional<std::string> elementText(std::string_view xml, std::string_view name, std::size_t from) {
  // Only a tag without attributes matches. In "<Command>a</Command>" start moves from 0 to 9 and
  // end is 10, giving "a".
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  auto start = xml.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return xmlUnescape(xml.substr(start, end - start));
}

}  // namespace

std::optional<TaskAction> parseTaskAction(std::string_view xml) {
  // "<Task" has no '>' so that a root element with attributes matches.
  if (xml.find("<Task") == std::string_view::npos || xml.find("</Task>") == std::string_view::npos) {
    return std::nullopt;
  }
  if (!characterDataValid(xml)) return std::nullopt;
  auto exec = xml.find("<Exec>");
  if (exec == std::string_view::npos) return std::nullopt;
  auto command = elementText(xml, "Command", exec);
  if (!command || command->empty()) return std::nullopt;
  TaskAction action;
  action.command = *command;
  action.arguments = elementText(xml, "Arguments", exec).value_or("");
  action.workingDirectory = elementText(xml, "WorkingDirectory", exec).value_or("");
  // On POSIX startDetached changes into this folder before exec, and chdir fails on an empty path.
  if (action.workingDirectory.empty()) action.workingDirectory = dirName(action.command);
  return action;
}

}  // namespace zv::standin
