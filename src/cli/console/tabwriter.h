#pragma once
// A column-aligning text writer in the manner of the familiar tabwriter:
// text is buffered as lines of tab-terminated cells, and on flush every
// column of a block of consecutive lines that share it is made as wide as
// its widest cell plus the padding. Widths count characters (code points),
// not bytes. The text after the last tab of a line belongs to no column
// and is written unpadded.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zv::cli {

class TabWriter {
 public:
  // Blank padding only: tab stops are not needed by any table here.
  TabWriter(std::size_t minWidth, std::size_t padding) : minWidth_(minWidth), padding_(padding) {}

  // Buffers text: '\t' ends a cell, '\n' ends a line.
  void write(std::string_view text);
  // Buffers one whole line of cells. The cells hold outside text: each is
  // written in its terminal-safe form (see terminalText), so that a tab or
  // a line feed in it cannot split a cell or a line, and widths count that
  // form.
  void writeRow(std::initializer_list<std::string_view> cells);
  // The aligned text of everything buffered (an unfinished last line
  // without its line break); the buffer is emptied.
  std::string flush();

 private:
  using Line = std::vector<std::string>;  // cells; the last one is unterminated

  void format(std::string& out, std::size_t line0, std::size_t line1);
  void writeLines(std::string& out, std::size_t line0, std::size_t line1) const;

  std::size_t minWidth_;
  std::size_t padding_;
  std::vector<Line> lines_{Line{std::string()}};
  std::vector<std::size_t> widths_;  // of the columns open during format
};

// The table style the account commands share: minimum width 0, padding 2.
inline TabWriter accountTableWriter() { return TabWriter(0, 2); }

}  // namespace zv::cli
