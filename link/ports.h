// The serial ports of the machine, for pinfinch --list.
#pragma once

// Prints the serial ports found under root (normally "/"), one a line on standard
// output: first every entry of root/dev/serial/by-id/ with the device it points to
// (names that stay the same whatever order adapters are plugged in), then
// root/dev/ttyUSB*, ttyACM* and those ttyS* that have a UART behind them (TIOCGSERIAL
// type other than PORT_UNKNOWN; for a ttyS* the user may not open, the same type as
// root/sys/class/tty/NAME/type shows it). A port the user may not open is marked
// "(no access)", with a hint about the dialout group once at the end on standard
// error. A by-id name whose device does not exist is marked "(points nowhere)" and
// is no port. Returns 0, or 1 after "No serial ports found" on standard error.
int list_ports(const char* root);
