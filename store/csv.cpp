// Tables as comma-separated values (RFC 4180).
#include "store/csv.h"

namespace {

// Writes a row of cells as one CSV line and takes a CSV text apart into rows again. csv_line
// quotes cell by cell, as needed; parse_csv makes a single pass in which one index moves over the
// text, each round of its outer loop taking a row or skipping one line-end character.
bool needs_quotes(const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") != std::string::npos) return true;
  return !cell.empty() &&
         (cell.front() == ' ' || cell.back() == ' ' || cell.front() == '\t' || cell.back() == '\t');
}

bool is_line_end(char c) {
  return c == '\r' || c == '\n';
}

} // namespace

std::string csv_line(const csv_row& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    if (!needs_quotes(cells[i])) {
      line += cells[i];
      continue;
    }
    line += '"';
    for (char c : cells[i]) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  // A row with no cells, or with a single empty one, comes out as a bare CR LF, which parse_csv
  // skips.
  return line + "\r\n";
}

bool parse_csv(std::string_view text, std::vector<csv_row>& rows, std::vector<int>& lines_of,
               std::string& why) {
  rows.clear();
  lines_of.clear();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    if (is_line_end(text[i])) { // a row with nothing on it
      if (text[i] == '\n') ++line;
      ++i;
      continue;
    }
    // Kept apart from line, which moves on inside a quoted cell that holds line feeds.
    const int row_line = line;
    // Starts with one empty cell and each comma adds another, so "a,,b" gives three cells and "a,"
    // two.
    csv_row row(1);
    for (;;) {
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) {
            why = "row " + std::to_string(rows.size() + 1) + " (line " + std::to_string(row_line) +
                  "): a quoted cell that does not close";
            return false;
          }
          // Tested before the closing quote, or the first quote of a doubled pair would end the
          // cell.
          if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            row.back() += '"';
            i += 2;
            continue;
          }
          if (text[i] == '"') {
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          row.back() += text[i++];
        }
        if (i < text.size() && text[i] != ',' && !is_line_end(text[i])) {
          why = "row " + std::to_string(rows.size() + 1) + " (line " + std::to_string(line) +
                "): text after a closing quote";
          return false;
        }
      } else {
        while (i < text.size() && text[i] != ',' && !is_line_end(text[i]))
          row.back() += text[i++];
      }
      if (i < text.size() && text[i] == ',') {
        ++i;
        row.emplace_back();
        continue;
      }
      break;
    }
    // The row's end: CR LF, LF, or a CR alone.
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') {
      ++i;
      ++line;
    }
    rows.push_back(std::move(row));
    lines_of.push_back(row_line);
  }
  return true;
}
