/*
 * Feeds tab-separated text to a TabWriter and compares the aligned columns that flush returns.
 * Column widths depend on neighbouring lines, so text is gathered by write or writeRow first and
 * laid out at the flush, which also empties the buffer. Widths count code points, not bytes or
 * screen cells.
 */
#include "cli/console/tabwriter.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/text.h"

namespace zv::cli {
namespace {

TEST(TabWriter, AlignsColumnsLikeTheAccountTables) {
  struct Case {
    const char* name;
    // In the first case the widest cells are "abc" (3) and "delivered" (9). With a padding of 2
    // the columns take 5 and 11, so ID is followed by three blanks and STATUS by five.
    std::string in, want;
  } cases[] = {
      {"widest cell plus two", "ID\tSTATUS\tCREATED\nabc\tdelivered\t12:00:00\n",
       "ID   STATUS     CREATED\nabc  delivered  12:00:00\n"},
      {"characters, not bytes", "Caf\xC3\xA9\tx\nab\ty\n", "Caf\xC3\xA9  x\nab    y\n"},
      {"wide scripts count per character", "\xE6\x97\xA5\xE6\x9C\xAC\tx\nabc\ty\n",
       "\xE6\x97\xA5\xE6\x9C\xAC   x\nabc  y\n"},
      {"invalid bytes count one each", "\xFF\xFE\tx\nabc\ty\n", "\xFF\xFE   x\nabc  y\n"},
      {"last cell unpadded", "a\tshort\nlonger\tmuch longer text\n", "a       short\nlonger  much longer text\n"},
      {"empty cells still take the padding", "\tx\n\t\n", "  x\n  \n"},
      {"leading blanks belong to the first cell", "  SLUG\tNAME\tID\n  s\tn\tid\n",
       "  SLUG  NAME  ID\n  s     n     id\n"},
      {"a line without tabs ends the block", "a\tb\nno tabs here\nlonger\tc\n", "a  b\nno tabs here\nlonger  c\n"},
      {"a column spans only the lines that have it", "a\tb\tc\nxx\ty\n", "a   b  c\nxx  y\n"},
      {"an unfinished line has no line break", "a\tb\nccc\td", "a    b\nccc  d"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    TabWriter w(0, 2);
    w.write(c.in);
    EXPECT_EQ(w.flush(), c.want) << c.name;
  }
}

TEST(TabWriter, PiecesMayArriveInAnyCutAndFlushEmptiesTheBuffer) {
  TabWriter w(0, 2);
  // The cuts fall inside a cell and right after a tab; neither may end a cell or a line early.
  w.write("ID\tST");
  w.write("ATUS\n12345\t");
  w.write("ok\n");
  EXPECT_EQ(w.flush(), "ID     STATUS\n12345  ok\n");
  EXPECT_EQ(w.flush(), "");
  // Widths start afresh after a flush: x gets two blanks, not the seven columns of the earlier
  // table.
  w.write("x\ty\n");
  EXPECT_EQ(w.flush(), "x  y\n");
}

TEST(TabWriter, RowsOfOutsideTextStayOneLineAndAligned) {
  // Each row: a hostile cell, then a plain one that must line up.
  struct Case {
    const char* name;
    // A literal is split after a hex escape where the next character is a hex digit too, since
    // \x9B followed by 2 would be read as one escape.
    std::string cell, shown;
  } cases[] = {
      {"title and clear-screen sequences", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"bell", "ding\a", "ding\\x07"},
      {"tab", "a\tb", "a\\tb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"line feed", "a\nb", "a\\nb"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI", "\xC2\x9B" "2J", "\\u009b2J"},
      {"plain non-ASCII", "Caf\xC3\xA9 Orders", "Caf\xC3\xA9 Orders"},
  };
  TabWriter w(0, 2);
  w.write("NAME\tID\n");
  // Starts at the length of the header NAME. The widths are taken from the escaped text: the bell
  // cell has 5 characters as given but 8 as shown.
  std::size_t widest = 4;
  for (const auto& c : cases) {
    // writeRow escapes tabs and line feeds inside a cell, where write would take them as the end
    // of a cell or line.
    w.writeRow({c.cell, c.name});
    widest = std::max(widest, codePointCount(c.shown));
  }
  std::string want = "NAME" + std::string(widest + 2 - 4, ' ') + "ID\n";
  for (const auto& c : cases) {
    want += c.shown + std::string(widest + 2 - codePointCount(c.shown), ' ') + c.name + "\n";
  }
  EXPECT_EQ(w.flush(), want);
}

TEST(TabWriter, MinimumWidth) {
  TabWriter w(6, 1);
  w.write("a\tb\nabcdefg\tc\n");
  // The first column comes to 7 + 1 = 8, above the minimum of 6, so a is followed by seven blanks.
  EXPECT_EQ(w.flush(), "a       b\nabcdefg c\n");
}

}  // namespace
}  // namespace zv::cli
