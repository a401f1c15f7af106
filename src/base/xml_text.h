#pragma once
// Character data of XML documents: escaping values written into a document
// and reading them back.

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// & < > " ' as entity references; everything else unchanged.
std::string xmlEscape(std::string_view text);

// Resolves the five predefined entities and numeric character references;
// nothing when the text holds a bare '&', a '<' or an unknown reference.
std::optional<std::string> xmlUnescape(std::string_view text);

}  // namespace zv
