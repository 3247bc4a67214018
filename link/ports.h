// The serial ports of the machine, for pinfinch --list.
#pragma once

#include <string>
#include <vector>

// One port found: its path, or for a stable name "LINK -> DEVICE", whether the user
// may open it (a stable name whose device does not exist points nowhere and is no
// port), and whether another program holds it.
struct port_entry {
  std::string name;
  enum access { usable, barred, nowhere } state;
  bool in_use = false;
};

// The serial ports under root (normally "/"), found without opening any: first every
// entry of root/dev/serial/by-id/ with the device it points to (names that stay the
// same whatever order adapters are plugged in), then root/dev/ttyUSB*, ttyACM* and
// those ttyS* that have a UART behind them (root/sys/class/tty/NAME/type other than
// PORT_UNKNOWN, or with no type a driver bound to NAME/device), each folder in
// counting order (ttyUSB2 before ttyUSB10). A port is in use when root/proc/locks
// shows a lock on its device, as every pinfinch takes one on the port it has open, or
// when a lock file root/run/lock/LCK..NAME or root/var/lock/LCK..NAME names a process
// that runs (root/proc/PID); another program's exclusive mode (TIOCEXCL) alone shows
// only at opening.
// On Windows, where root means nothing: the ports the registry names under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, in counting order (COM2 before
// COM10), each as usable: whether another program has it open shows only at opening.
std::vector<port_entry> find_ports(const char* root);
