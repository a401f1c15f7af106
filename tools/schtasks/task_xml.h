#pragma once
// The part of a task document the stand-in acts on: the program it runs.

#include <optional>
#include <string>
#include <string_view>

namespace zv::standin {

struct TaskAction {
  std::string command;
  std::string arguments;         // one line, split by the Windows rules at start
  std::string workingDirectory;  // empty: the command's folder
};

// The Exec action of a task document; nothing when the document is not one
// (no Task element, no Exec command, or character data that is not valid XML).
std::optional<TaskAction> parseTaskAction(std::string_view xml);

}  // namespace zv::standin
