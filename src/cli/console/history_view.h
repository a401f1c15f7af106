#pragma once
// The delivery history on the console: list lines and the detail view.
// Everything that came from outside is shown terminal-safe.

#include <string>
#include <vector>

#include "base/error.h"
#include "history/record.h"

namespace zv::cli {

// The list, newest first as given, with a heading; with `colour`, the
// status in the console's colours. Secret query values are hidden.
std::string renderHistoryList(const std::vector<history::Record>& rows, bool colour);
// The line after the list that says how many deliveries the history lost
// (a full disk, a writer that could not keep up); empty when none.
std::string notRecordedLine(std::int64_t n);

// Request and answer with headers and bodies (JSON indented, form fields
// one a line, binary as a hex dump); secrets hidden unless `reveal`.
std::string renderHistoryDetail(const history::Record& r, bool reveal, bool colour);

// A body for reading: pretty when its kind is known, marked when cut.
std::string renderBody(const history::Body& body, const std::string& contentType);

// "10m", "2h", "90s", "1d": how far back --since reaches, in milliseconds.
Result<std::int64_t> parseSince(std::string_view text);

}  // namespace zv::cli
