// Tables as comma-separated values (RFC 4180): the table of devices that --get --csv
// prints and --apply reads back.
//
// A cell is quoted (in double quotes, each double quote in it doubled) exactly when it
// holds a comma, a double quote, a carriage return or a line feed, or begins or ends
// with a blank, which some spreadsheets would otherwise trim. A row ends with CR LF.
// The reader takes what spreadsheets write: rows ended by CR LF or LF alone, the last
// one with or without its end, quoted cells that hold line ends, and a UTF-8
// byte-order mark before the first cell; a row with nothing on it is skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

using csv_row = std::vector<std::string>;

// One row, its line end included.
std::string csv_line(const csv_row& cells);

// Takes text apart into rows. False, with why ("row 3: ..."), for a quote that does not
// close, or text after a closing quote before the next comma or line end.
// lines_of[i] is the line on which row i begins, for messages.
bool parse_csv(std::string_view text, std::vector<csv_row>& rows, std::vector<int>& lines_of,
               std::string& why);
