// The network ports' pieces that need no server: the forms of PORT and telnet's bytes
// both ways. What goes over a connection is tested against ser2net (tests/network/).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/address.h"
#include "link/telnet.h"

namespace {

using bytes = std::vector<uint8_t>;

// A table of PORT texts and several byte-level checks run the address reader and the telnet coder
// entirely in memory. Each port row goes through read_address and port_kind_of, and its service
// field decides whether success or a refusal is expected. The telnet_out test compares the
// appended bytes exactly. The reader test passes a row's pieces in order to one reader and
// compares what has gathered after the last piece, so a sequence cut anywhere must give the same
// result as an uncut one. The final test turns acknowledgement payloads back into numbers.
struct form_case {
  const char* port;
  port_kind kind;
  const char* host;    // or the start of the reason, for a form refused
  const char* service; // nullptr for a form refused
};

TEST(port_forms, are_read_into_host_and_port_or_refused_with_the_reason) {
  // The limits are tested from both sides: 1 and 65535 are accepted, 0 and 65536 refused. A
  // leading zero (02217), a trailing letter and a trailing slash are refused too, so the number
  // must be plain digits to the end of the text. Brackets are removed from an IPv6 host, but a
  // zone such as %eth0 stays in it.
  const form_case cases[] = {
      {"/dev/ttyUSB0", port_kind::line, "", ""},
      {"COM3", port_kind::line, "", ""},
      {"rfc2217://127.0.0.1:2217", port_kind::rfc2217, "127.0.0.1", "2217"},
      {"RFC2217://beacon.example:1", port_kind::rfc2217, "beacon.example", "1"},
      {"socket://hill-top:65535", port_kind::raw_tcp, "hill-top", "65535"},
      {"rfc2217://[::1]:7000", port_kind::rfc2217, "::1", "7000"},
      {"socket://[fe80::1%eth0]:4001", port_kind::raw_tcp, "fe80::1%eth0", "4001"},
      {"rfc2217://127.0.0.1", port_kind::rfc2217, "the port number is missing", nullptr},
      {"rfc2217://127.0.0.1:", port_kind::rfc2217, "the port number must be", nullptr},
      {"socket://:4001", port_kind::raw_tcp, "the host is missing", nullptr},
      {"socket://host:0", port_kind::raw_tcp, "the port number must be", nullptr},
      {"socket://host:65536", port_kind::raw_tcp, "the port number must be", nullptr},
      {"socket://host:02217", port_kind::raw_tcp, "the port number must be", nullptr},
      {"socket://host:22x", port_kind::raw_tcp, "the port number must be", nullptr},
      {"rfc2217://host:2217/", port_kind::rfc2217, "the port number must be", nullptr},
      {"rfc2217://::1:7000", port_kind::rfc2217, "an IPv6 address is written in brackets", nullptr},
      {"rfc2217://[::1:7000", port_kind::rfc2217, "an IPv6 address is written in brackets",
       nullptr},
      {"rfc2217://[::1]7000", port_kind::rfc2217, "the port number is missing", nullptr},
  };
  for (const form_case& c : cases) {
    network_address a;
    std::string why;
    const bool ok = read_address(c.port, a, &why);
    EXPECT_EQ(port_kind_of(c.port), c.kind) << c.port;
    if (c.service == nullptr) {
      EXPECT_FALSE(ok) << c.port;
      // rfind with position 0 can match only at the start, so this is a prefix test: the row gives
      // the fixed opening of the reason, and the rest may quote the faulty text.
      EXPECT_EQ(why.rfind(c.host, 0), 0u) << c.port << ": " << why;
      continue;
    }
    ASSERT_TRUE(ok) << c.port << ": " << why;
    EXPECT_EQ(a.kind, c.kind) << c.port;
    EXPECT_EQ(a.host, c.host) << c.port;
    EXPECT_EQ(a.service, c.service) << c.port;
  }
  // Only the raw socket form answers true; rfc2217 and a local line both answer false.
  EXPECT_TRUE(keeps_its_speed("socket://h:1"));
  EXPECT_FALSE(keeps_its_speed("rfc2217://h:1"));
  EXPECT_FALSE(keeps_its_speed("/dev/ttyS1"));
}

TEST(telnet_out, doubles_every_0xff_of_data_and_of_a_command_value) {
  bytes out;
  const uint8_t data[] = {0x57, 0x10, 0xFF, 0xFF, 0x00};
  telnet::add_data(data, sizeof data, out);
  // Each of the two neighbouring 0xFF bytes is doubled separately, so five bytes become seven;
  // 0x00 and 0x10 pass unchanged.
  EXPECT_EQ(out, (bytes{0x57, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));

  // SET-BAUDRATE 9600 (0x2580), then a value holding 0xFF.
  out.clear();
  telnet::add_com_port(telnet::set_baudrate, {0x00, 0x00, 0x25, 0x80}, out);
  // The 0xFF of the opening FF FA and of the closing FF F0 stays single, since only the value
  // between them is escaped.
  EXPECT_EQ(out, (bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0}));
  out.clear();
  telnet::add_com_port(telnet::set_baudrate, {0x00, 0x01, 0xFF, 0x00}, out);
  // The value is four bytes long before escaping and five after it; a doubled 0xFF must not be
  // counted as part of the value's width.
  EXPECT_EQ(out, (bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0xFF, 0xF0}));
}

struct reading_case {
  const char* name;
  std::vector<bytes> pieces; // as the reads deliver them
  bytes data;
  std::vector<telnet::command> commands;
};

TEST(telnet_in, takes_the_devices_bytes_out_of_what_a_server_sends_in_any_pieces) {
  using telnet::command;
  const reading_case cases[] = {
      {"plain data", {{0x50, 0x46, 0x05, 0x04}}, {0x50, 0x46, 0x05, 0x04}, {}},
      {"a doubled 0xFF is one", {{0x50, 0xFF, 0xFF, 0x11}}, {0x50, 0xFF, 0x11}, {}},
      {"a doubled 0xFF split across two reads",
       {{0x04, 0xFF}, {0xFF, 0x11}},
       {0x04, 0xFF, 0x11},
       {}},
      {"negotiations among the data",
       {{0xFF, 0xFB, 0x03, 0x41, 0xFF, 0xFD, 0x2C, 0x42}},
       {0x41, 0x42},
       {command{0xFB, 0x03, {}}, command{0xFD, 0x2C, {}}}},
      {"a negotiation split after IAC and after the verb",
       {{0x41, 0xFF}, {0xFE}, {0x01, 0x42}},
       {0x41, 0x42},
       {command{0xFE, 0x01, {}}}},
      {"NOTIFY-MODEMSTATE and NOTIFY-LINESTATE between reply bytes",
       {{0x50, 0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0, 0x46, 0xFF, 0xFA, 0x2C, 0x6A, 0x60, 0xFF,
         0xF0}},
       {0x50, 0x46},
       {command{0xFA, 0x2C, {0x6B, 0x30}}, command{0xFA, 0x2C, {0x6A, 0x60}}}},
      {"an acknowledgement split in every place, with a doubled 0xFF in its value",
       {{0xFF}, {0xFA}, {0x2C}, {0x65, 0x00, 0x00, 0xFF}, {0xFF, 0x80, 0xFF}, {0xF0}, {0x21}},
       {0x21},
       {command{0xFA, 0x2C, {0x65, 0x00, 0x00, 0xFF, 0x80}}}},
      {"a signature is no data",
       {{0xFF, 0xFA, 0x2C, 0x64, 'x', 'y', 0xFF, 0xF0}},
       {},
       {command{0xFA, 0x2C, {0x64, 'x', 'y'}}}},
      {"NOP and GA are dropped", {{0xFF, 0xF1, 0x41, 0xFF, 0xF9}}, {0x41}, {}},
      {"a banner before the negotiation is data",
       {{'h', 'i', '\r', '\n', 0xFF, 0xFD, 0x2C}},
       {'h', 'i', '\r', '\n'},
       {command{0xFD, 0x2C, {}}}},
  };
  for (const reading_case& c : cases) {
    // One reader serves all pieces of a row, since it has to remember a half-read sequence between
    // calls; a new one for each row keeps that state from reaching the next.
    telnet::reader r;
    bytes data;
    std::vector<command> commands;
    for (const bytes& piece : c.pieces)
      r.take(piece.data(), piece.size(), data, commands);
    EXPECT_EQ(data, c.data) << c.name;
    // The sizes must agree before the loop indexes both lists, so a mismatch ends the test here.
    ASSERT_EQ(commands.size(), c.commands.size()) << c.name;
    for (size_t i = 0; i < commands.size(); ++i) {
      EXPECT_EQ(commands[i].verb, c.commands[i].verb) << c.name << " #" << i;
      EXPECT_EQ(commands[i].option, c.commands[i].option) << c.name << " #" << i;
      EXPECT_EQ(commands[i].sub, c.commands[i].sub) << c.name << " #" << i;
    }
  }
}

// The first byte is the command code and is left out of the number: 0x65 is skipped and 00 00 25
// 80 gives 0x2580, 9600. The value may also be a single byte, as in the last case.
TEST(telnet_in, an_acknowledgements_value_reads_most_significant_byte_first) {
  EXPECT_EQ(telnet::value_of({0x65, 0x00, 0x00, 0x25, 0x80}), 9600u);
  EXPECT_EQ(telnet::value_of({0x65, 0x00, 0x00, 0x12, 0xC0}), 4800u);
  EXPECT_EQ(telnet::value_of({0x66, 0x08}), 8u);
}

} // namespace
