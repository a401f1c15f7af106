#include "cli/console/tabwriter.h"

#include <algorithm>

#include "base/terminal_text.h"
#include "base/text.h"

namespace zv::cli {

void TabWriter::write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      lines_.back().emplace_back();
    } else if (c == '\n') {
      lines_.push_back(Line{std::string()});
    } else {
      lines_.back().back() += c;
    }
  }
}

void TabWriter::writeRow(std::initializer_list<std::string_view> cells) {
  Line& line = lines_.back();
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) line.emplace_back();
    first = false;
    line.back() += terminalText(cell);
  }
  lines_.push_back(Line{std::string()});
}

std::string TabWriter::flush() {
  std::string out;
  format(out, 0, lines_.size());
  lines_.assign(1, Line{std::string()});
  widths_.clear();
  return out;
}

// Finds the blocks of consecutive lines that have a cell in the next
// column, sizes that column per block and recurses into it.
void TabWriter::format(std::string& out, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    writeLines(out, line0, current);
    line0 = current;
    std::size_t width = minWidth_;
    for (; current < line1 && column + 1 < lines_[current].size(); ++current) {
      width = std::max(width, codePointCount(lines_[current][column]) + padding_);
    }
    widths_.push_back(width);
    format(out, line0, current);
    widths_.pop_back();
    line0 = current;
  }
  writeLines(out, line0, line1);
}

void TabWriter::writeLines(std::string& out, std::size_t line0, std::size_t line1) const {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      out += line[j];
      if (j < widths_.size()) out.append(widths_[j] - std::min(widths_[j], codePointCount(line[j])), ' ');
    }
    // The buffer always ends in an open line; only a finished one gets its break.
    if (i + 1 < lines_.size()) out += '\n';
  }
}

}  // namespace zv::cli
