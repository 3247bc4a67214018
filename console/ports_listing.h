// The list of serial ports that --list prints.
#pragma once

#include <vector>

#include "link/ports.h"

// One port a line on standard output, a port the user may not open marked
// "(no access)" with a hint about the dialout group once at the end on standard
// error, a stable name whose device is gone marked "(points nowhere)", a port another
// program holds marked "(in use)" with its hint once at the end. Returns 0, or
// 1 after "No serial ports found" on standard error when none is a port.
int print_ports(const std::vector<port_entry>& ports);
