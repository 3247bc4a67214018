#include <algorithm>
#include <cstdio>
#include <vector>

#include "console/input.h"
#include "console/screens.h"
#include "image/settings.h"

namespace {

bool help_input_ended = false; // the help screen's wait has met the end of input

} // namespace

void print_menu(bool with_status_text, std::span<const help_line> commands) {
  std::puts(asterisk_rule);
  std::puts("Options:");
  std::puts(dash_rule);
  // The settings' commands and the others, in their places on the screen.
  std::vector<help_line> lines(commands.begin(), commands.end());
  for (const setting& row : settings())
    if (with_status_text || !row.needs_status_text)
      lines.push_back({row.menu_key, row.help, row.help_rank});
  std::ranges::stable_sort(lines, {}, &help_line::rank);
  for (const help_line& line : lines)
    std::printf("%c   %s\n", line.key, line.help);
  std::fputs("\nPress Enter to continue:", stdout);

  // End of input is final for this wait, as it is for a buffered stream of its own;
  // on a terminal another read would wait for a new line after the user's end of
  // file. Only this wait's own reads count: an end of input met at another prompt
  // (Ctrl-D at the connect prompt) leaves every help screen waiting as before.
  if (help_input_ended) return;
  // One line, whatever its length: the line reader drops what is past its limit,
  // up to and including the line end, so none of it reaches the command loop.
  char line[enter_limit + 1];
  read_line(line, enter_limit);
  if (read_met_end()) help_input_ended = true;
}
