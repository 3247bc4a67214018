// Settings files: reading one, line by line, through the table of settings.
#include "store/settings_file.h"

#include <algorithm>
#include <memory>
#include <string>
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

// The text of a file that begins with a UTF-16 byte-order mark (as PowerShell 5.1's ">"
// writes, little-endian), in UTF-8; false when what follows the mark is no UTF-16 text.
bool utf8_of_utf16(std::string_view bytes, std::string& out) {
  const bool big = bytes[0] == '\xFE';
  bytes.remove_prefix(2);
  if (bytes.size() % 2 != 0) return false;
  auto unit = [&](size_t i) {
    const auto hi = static_cast<unsigned char>(bytes[i + (big ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(bytes[i + (big ? 1 : 0)]);
    return static_cast<unsigned>(hi << 8 | lo);
  };
  out.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    unsigned c = unit(i);
    if (c >= 0xDC00 && c < 0xE000) return false; // a second half without its first
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 2 >= bytes.size()) return false;
      const unsigned low = unit(i + 2);
      if (low < 0xDC00 || low >= 0xE000) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

} // namespace

int parse_settings(const char* text, size_t n, std::vector<assignment>& out, std::string& why) {
  out.clear();
  std::string_view all(text, n);
  // A file in UTF-16 with its byte-order mark (Windows PowerShell writes one so), either
  // way round, is read as the same text in UTF-8.
  std::string converted;
  if (all.starts_with("\xFF\xFE") || all.starts_with("\xFE\xFF")) {
    if (!utf8_of_utf16(all, converted)) {
      why = "not UTF-16 text, though it begins with UTF-16's byte-order mark";
      return -1;
    }
    all = converted;
  }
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
