// Telnet as a Com Port Control client speaks it (RFC 854, 856, 858 and 2217): the bytes
// of the commands, the doubling of 0xFF in data, and the reading of what a server sends
// into the device's data and the server's commands.
//
// The client asks for binary transmission both ways, suppress-go-ahead both ways and
// offers COM-PORT-OPTION; the server's acknowledgement of a com-port command is the
// command's code plus 100 with the value it set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace telnet {

inline constexpr uint8_t iac = 255;
inline constexpr uint8_t dont = 254;
inline constexpr uint8_t do_ = 253;
inline constexpr uint8_t wont = 252;
inline constexpr uint8_t will = 251;
inline constexpr uint8_t sb = 250;
inline constexpr uint8_t se = 240;

inline constexpr uint8_t binary = 0;    // RFC 856
inline constexpr uint8_t sga = 3;       // RFC 858, suppress-go-ahead
inline constexpr uint8_t com_port = 44; // RFC 2217

// The com-port commands, client to server; the server answers with the code + 100.
inline constexpr uint8_t set_baudrate = 1;
inline constexpr uint8_t set_datasize = 2;
inline constexpr uint8_t set_parity = 3;
inline constexpr uint8_t set_stopsize = 4;
inline constexpr uint8_t set_control = 5;
inline constexpr uint8_t purge_data = 12;
inline constexpr uint8_t server_offset = 100;

inline constexpr uint8_t parity_none = 1;
inline constexpr uint8_t stopsize_one = 1;
inline constexpr uint8_t control_no_flow = 1;
inline constexpr uint8_t purge_receive = 1; // the server's buffer of data from the device

// Appends n data bytes to out, every 0xFF doubled.
void add_data(const uint8_t* b, size_t n, std::vector<uint8_t>& out);

// Appends IAC verb option to out.
void add_option(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);

// Appends the com-port command code with its value (sent most significant byte first,
// 0xFF doubled) to out.
void add_com_port(uint8_t code, const std::vector<uint8_t>& value, std::vector<uint8_t>& out);

// What a server sent that is not data: a negotiation (verb WILL, WONT, DO or DONT) or a
// subnegotiation (verb SB, its bytes after the option in sub, 0xFF pairs undone).
struct command {
  uint8_t verb = 0;
  uint8_t option = 0;
  std::vector<uint8_t> sub;
};

// Reads what a server sends, in pieces as they come: a command or a doubled 0xFF split
// across two pieces is put together. Commands of two bytes (NOP, GA and the like) are
// dropped; a subnegotiation longer than sub_max bytes keeps its first sub_max.
class reader {
public:
  static constexpr size_t sub_max = 64;
  // Takes n bytes: the data are appended to data, the commands to commands.
  void take(const uint8_t* b, size_t n, std::vector<uint8_t>& data, std::vector<command>& commands);

private:
  enum class state { data, iac, verb, sub_option, sub, sub_iac };
  state state_ = state::data;
  command cmd_;
};

// A com-port acknowledgement's value as a number (most significant byte first).
unsigned long value_of(const std::vector<uint8_t>& sub);

} // namespace telnet
