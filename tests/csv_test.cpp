// Tables as comma-separated values, in-process: the quoting of RFC 4180 each way, and
// what spreadsheets write that the reader must take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/csv.h"

namespace {

struct quoting {
  csv_row cells;
  std::string line;
};

TEST(csv, a_cell_is_quoted_exactly_when_it_must_be_and_reads_back_the_same) {
  const quoting cases[] = {
      {{"port", "call"}, "port,call\r\n"},
      {{"/dev/ttyUSB0", "N0CALL-9", ""}, "/dev/ttyUSB0,N0CALL-9,\r\n"},
      {{"Club, net"}, "\"Club, net\"\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"two\r\nlines", "x"}, "\"two\r\nlines\",x\r\n"},
      {{" padded ", "tab\t"}, "\" padded \",\"tab\t\"\r\n"},
      {{"@NC10000100\\r\\n"}, "@NC10000100\\r\\n\r\n"},
  };
  for (const quoting& c : cases) {
    EXPECT_EQ(csv_line(c.cells), c.line);
    std::vector<csv_row> rows;
    std::vector<int> lines;
    std::string why;
    ASSERT_TRUE(parse_csv(c.line, rows, lines, why)) << why;
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0], c.cells) << c.line;
  }
}

TEST(csv, rows_as_spreadsheets_write_them_are_read) {
  std::vector<csv_row> rows;
  std::vector<int> lines;
  std::string why;
  // A byte-order mark, LF line ends, a blank row, a quoted line end, no end at the last.
  ASSERT_TRUE(parse_csv("\xEF\xBB\xBFport,comment\n\na,\"x\ny\"\nb,\"\"", rows, lines, why)) << why;
  const std::vector<csv_row> want = {{"port", "comment"}, {"a", "x\ny"}, {"b", ""}};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(lines, (std::vector<int>{1, 3, 5}));
}

TEST(csv, a_quote_that_does_not_close_or_text_after_one_is_refused_with_its_row) {
  const std::pair<const char*, const char*> cases[] = {
      {"port\r\n\"a", "row 2 (line 2): a quoted cell that does not close"},
      {"port,x\r\n\"a\"b,c", "row 2 (line 2): text after a closing quote"},
  };
  for (const auto& [text, says] : cases) {
    std::vector<csv_row> rows;
    std::vector<int> lines;
    std::string why;
    EXPECT_FALSE(parse_csv(text, rows, lines, why)) << text;
    EXPECT_EQ(why, says);
  }
}

} // namespace
