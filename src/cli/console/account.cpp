#include "cli/console/account.h"

namespace zv::cli {

Result<void> printJSON(OutputStream& out, const ordered_json& value) {
  std::string text;
  try {
    text = toIndentedJSON(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  out.write(text + "\n");
  return {};
}

std::string truncateID(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

}  // namespace zv::cli
