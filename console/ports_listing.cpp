// The list of serial ports: the lines of --list and the hint after them.
#include "console/ports_listing.h"

#include <cstdio>

#include "console/messages.h"

int print_ports(const std::vector<port_entry>& ports) {
  int found = 0;
  bool barred = false, in_use = false;
  for (const port_entry& p : ports) {
    const char* mark = p.state == port_entry::barred    ? "  (no access)"
                       : p.state == port_entry::nowhere ? "  (points nowhere)"
                                                        : "";
    std::printf("%s%s%s\n", p.name.c_str(), mark, p.in_use ? "  (in use)" : "");
    found += p.state != port_entry::nowhere;
    barred = barred || p.state == port_entry::barred;
    in_use = in_use || p.in_use;
  }
  // The list before what follows on standard error; through the program's own flush,
  // which keeps the reason of a failure for main's report.
  flush_output();
  if (found == 0) {
    std::fputs("No serial ports found\n", stderr);
    return 1;
  }
  if (barred)
    std::fputs("(no access): you may not open this port. Join the group that owns it, usually\n"
               "dialout (sudo usermod -a -G dialout $USER), then log in again.\n",
               stderr);
  if (in_use)
    std::fputs("(in use): another program has this port open (another pinfinch, perhaps in\n"
               "another terminal); end it first, or choose another port.\n",
               stderr);
  return 0;
}
