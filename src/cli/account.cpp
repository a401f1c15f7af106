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

Result<const json*> dataMember(const json& answer) {
  static const json none;
  if (answer.is_null()) return &none;
  if (!answer.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type answer", jsonTypeName(answer)));
  }
  auto it = answer.find("data");
  return it == answer.end() ? &none : &*it;
}

}  // namespace zv::cli
