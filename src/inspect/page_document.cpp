#include "inspect/page_document.h"

namespace zv::inspect {

namespace {

// Replaces every `{{name}}` of the template; values are inserted as they are.
std::string fill(std::string_view text, std::string_view nonce) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const auto close = text.find("}}", open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const auto name = text.substr(open + 2, close - open - 2);
    if (name == "nonce") out.append(nonce);
    else if (name == "style") out.append(pageStyle());
    else if (name == "script") out.append(pageScript());
    else out.append(text.substr(open, close + 2 - open));
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string pageDocument(std::string_view nonce) { return fill(pageTemplate(), nonce); }

// Must get the same nonce as pageDocument, or the browser blocks the inline style and script.
std::string pagePolicy(std::string_view nonce) {
  const std::string n(nonce);
  return "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
         "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace zv::inspect
