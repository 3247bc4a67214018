// Settings files: reading one, line by line, through the table of settings.
#include "store/settings_file.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "image/values.h"
#include "store/store.h"

namespace {

// A line without its line end: the line feed and a carriage return before it.
std::string_view without_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_skipped(std::string_view line) {
  const std::string_view t = trim_blanks(line);
  return t.empty() || t.front() == '#';
}

// "line N: ", built by appending (GCC 12 at -O3 warns of the insert of "text" +
// string as an overlapping copy).
std::string at_line(int number) {
  std::string s = "line ";
  s += std::to_string(number);
  s += ": ";
  return s;
}

// The line of out where row was given, or 0.
int given_on(const std::vector<assignment>& out, const setting* row) {
  for (const assignment& a : out)
    if (a.row == row) return a.line;
  return 0;
}

} // namespace

int parse_settings(const char* text, size_t n, std::vector<assignment>& out, std::string& why) {
  out.clear();
  std::string_view all(text, n);
  // Some editors (on Windows, mostly) begin a UTF-8 file with its byte-order mark; the
  // lines are the same without it.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (all.starts_with(byte_order_mark)) all.remove_prefix(byte_order_mark.size());
  int number = 0;
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find('\n', at), all.size());
    const std::string_view line = without_end(all.substr(at, end - at));
    at = end + 1;
    ++number;
    if (is_skipped(line)) continue;
    assignment a;
    std::string problem;
    if (!parse_assignment(line, a, problem)) {
      why = at_line(number);
      why += problem;
      out.clear();
      return -1;
    }
    if (const int first = given_on(out, a.row); first != 0) {
      why = at_line(number);
      why += a.row->key;
      why += " given twice (first on line ";
      why += std::to_string(first);
      why += ")";
      out.clear();
      return -1;
    }
    a.line = number;
    out.push_back(std::move(a));
  }
  return 0;
}

int load_settings(const char* path, std::vector<assignment>& out, std::string& why) {
  out.clear();
  auto text = std::make_unique<char[]>(settings_file_max);
  size_t n = 0;
  char reason[why_size];
  if (load_text(path, text.get(), settings_file_max, n, reason) != 0) {
    why = reason;
    return -1;
  }
  return parse_settings(text.get(), n, out, why);
}
