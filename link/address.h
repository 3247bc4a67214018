// The network forms of PORT: rfc2217://HOST:PORT (a Telnet Com Port Control server,
// which sets the line's speed for the program) and socket://HOST:PORT (a plain TCP
// connection to a server whose line keeps the speed it was given). HOST is a name, an
// IPv4 address or an IPv6 address in brackets; PORT a number from 1 to 65535. Anything
// else is a device path (or, on Windows, a COM name).
#pragma once

#include <string>

enum class port_kind {
  line,    // a serial port of this machine
  rfc2217, // rfc2217://HOST:PORT
  raw_tcp, // socket://HOST:PORT
};

struct network_address {
  port_kind kind = port_kind::line;
  std::string host;    // without the brackets of an IPv6 address
  std::string service; // the port number, in digits
  std::string where;   // HOST:PORT as given, for the program's messages
};

// Reads port. A port without one of the two prefixes is a line, and true; with one,
// true when HOST:PORT is well formed, else false with the reason in *why.
bool read_address(const char* port, network_address& a, std::string* why);

// What kind of port port names (a malformed network form counts as its kind).
port_kind port_kind_of(const char* port);

// Whether the program cannot set the line's speed through port: a socket:// port,
// whose server keeps its own.
bool keeps_its_speed(const char* port);
