// The serial ports of the machine, for pinfinch --list.
#pragma once

#include <string>
#include <vector>

// One port found: its path, or for a stable name "LINK -> DEVICE", and whether the
// user may open it; a stable name whose device does not exist points nowhere and is no
// port.
struct port_entry {
  std::string name;
  enum access { usable, barred, nowhere } state;
};

// The serial ports under root (normally "/"): first every entry of
// root/dev/serial/by-id/ with the device it points to (names that stay the same
// whatever order adapters are plugged in), then root/dev/ttyUSB*, ttyACM* and those
// ttyS* that have a UART behind them (TIOCGSERIAL type other than PORT_UNKNOWN; for a
// ttyS* the user may not open, the same type as root/sys/class/tty/NAME/type shows
// it), each folder in counting order (ttyUSB2 before ttyUSB10).
// On Windows, where root means nothing: the ports the registry names under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, in counting order (COM2 before
// COM10), each as usable: whether another program has it open shows only at opening.
std::vector<port_entry> find_ports(const char* root);
