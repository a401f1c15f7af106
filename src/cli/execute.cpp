/*
 * Answers each call with a fixed error, and help and usage requests with empty text.
 */
#include "cli/command.h"

namespace zv::cli {

Result<void> execute(Command& root, const std::vector<std::string>& args) {
  (void)root;
  (void)args;
  return fail("not implemented yet");
}

std::string helpText(const Command&) { return ""; }
std::string usageText(const Command&) { return ""; }

}  // namespace zv::cli
