#include "cli/account.h"

#include "cli/interrupts.h"

namespace zv::cli {

Result<void> printJSON(const ordered_json& value) {
  std::string text;
  try {
    text = toIndentedJSON(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  writeOut(text + "\n");
  return {};
}

void writeOut(std::string_view text) { writeWhole(platform::StdStream::Output, text); }

std::string truncateID(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

}  // namespace zv::cli
