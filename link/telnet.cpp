// Telnet's bytes, both ways.
#include "link/telnet.h"

namespace telnet {

// Turns data and commands into Telnet bytes, and splits what a server sends back into data and
// commands. The add functions append to the caller's buffer, a com-port value going through
// add_data for its doubling. The reader is a state machine whose state_ and cmd_ outlive a call,
// so one reader must see its stream whole and in order.
void add_data(const uint8_t* b, size_t n, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(b[i]);
    if (b[i] == iac) out.push_back(iac);
  }
}

void add_option(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
  out.insert(out.end(), {iac, verb, option});
}

void add_com_port(uint8_t code, const std::vector<uint8_t>& value, std::vector<uint8_t>& out) {
  // Only the value is doubled, never the framing: the value {0xFF} goes out as FF FA 2C, the code,
  // then FF FF FF F0.
  out.insert(out.end(), {iac, sb, com_port, code});
  add_data(value.data(), value.size(), out);
  out.insert(out.end(), {iac, se});
}

void reader::take(const uint8_t* b, size_t n, std::vector<uint8_t>& data,
                  std::vector<command>& commands) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    switch (state_) {
    case state::data:
      if (c == iac)
        state_ = state::iac;
      else
        data.push_back(c);
      break;
    case state::iac:
      // Set first, so that a doubled IAC and the dropped two-byte commands fall back to data.
      state_ = state::data;
      if (c == iac) {
        data.push_back(iac);
      } else if (c == sb) {
        cmd_ = command{sb, 0, {}};
        state_ = state::sub_option;
      } else if (c >= will) {
        // 255 was taken above, so c is 251 to 254, a verb whose option comes next.
        cmd_ = command{c, 0, {}};
        state_ = state::verb;
      }
      break;
    case state::verb:
      cmd_.option = c;
      commands.push_back(cmd_);
      state_ = state::data;
      break;
    case state::sub_option:
      cmd_.option = c;
      state_ = state::sub;
      break;
    case state::sub:
      if (c == iac)
        state_ = state::sub_iac;
      else if (cmd_.sub.size() < sub_max)
        cmd_.sub.push_back(c);
      break;
    case state::sub_iac:
      if (c == iac) {
        if (cmd_.sub.size() < sub_max) cmd_.sub.push_back(iac);
        state_ = state::sub;
      } else {
        // IAC SE ends it; any other command in a subnegotiation ends it as well.
        commands.push_back(cmd_);
        state_ = state::data;
      }
      break;
    }
  }
}

unsigned long value_of(const std::vector<uint8_t>& sub) {
  unsigned long v = 0;
  // Byte 0 is the command's code, so {101, 0, 0, 0x12, 0xC0} gives 4800; with no value bytes the
  // result is 0.
  for (size_t i = 1; i < sub.size() && i <= 4; ++i)
    v = v << 8 | sub[i];
  return v;
}

} // namespace telnet
