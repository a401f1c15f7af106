#pragma once
// Path joining in the platform's separator, cleaned like Go's filepath.Join.

#include <initializer_list>
#include <string>
#include <string_view>

namespace zv {

// Windows paths may begin with a volume name, a drive ("C:") or a UNC share
// ("\\server\share"); '/' counts as a separator there too. The volume name
// and the root after it are kept: "C:\" stays "C:\", never "C:".

// Joins the non-empty parts with the separator and cleans the result
// ("a//b/../c" -> "a/c"). All parts empty gives "".
std::string joinPath(std::initializer_list<std::string_view> parts);
// Lexical clean: collapses separators, removes "." and resolves "..".
std::string cleanPath(std::string_view path);
// Everything before the last separator ("." when there is none), except that
// a root keeps its separator ("/", "C:\", "\\server\share\").
std::string dirName(std::string_view path);

}  // namespace zv
