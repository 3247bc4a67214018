// The simulated device: a Pinfinch played on the master side of a pseudo-terminal.
//
// The program under test opens the slave side (slave_path) exactly as it would a
// serial port. The device runs on a thread of its own and answers the wire
// protocol from its own reading of the message tables, sharing no code with the
// program's link: normal mode ignores everything but the wake-up byte, which it
// answers with the identification reply before it enters programming mode;
// programming mode answers read and write requests and returns to normal mode on a
// leave burst. Bytes outside an exchange are ignored (and recorded as such).
//
// With line_time every byte takes ten bit times at the slave's current speed: a
// byte the program writes is heard when its transmission would have ended, and a
// reply byte is written when the transmit line is free and the request has been
// heard whole, plus its own ten bit times. Deadlines are absolute, so lateness
// never adds up from one byte to the next.
//
// On Linux tcgetattr on the master reports the attributes the program set on the
// slave, so the device hears bytes only while the slave runs at its own speed, and
// tests can read the port settings back through slave_termios().
//
// Choices where a real device could go either way, so that tests know what to expect:
// - A request for an address the EEPROM does not have (128 and up on a 128-byte
//   device) is recorded and counted but never answered, and a write there stores
//   nothing: a program that oversteps the size then fails visibly on its time-out.
// - The wake-up byte is heard in normal mode only; in programming mode it is
//   ignored like any byte outside an exchange. "$GP" is a leave burst in both modes.
// - A silent device still follows the protocol (changes mode, stores writes); only
//   its transmitter is dead. A muted device (mute_after) stores nothing more.
// - bad_echo_at stores the byte sent but echoes it with every bit inverted.
// - flip_once_at inverts only a read reply, never a write's echo, and only once.
// - A hang-up (hangup_after, hangup) first lets the program read what the device
//   has already sent (for at most half a second), since closing the master throws
//   away unread bytes, then removes the symbolic link made to the slave and closes
//   both sides the device holds, so the slave's path disappears. The link goes first:
//   the kernel may give a closed terminal's number to another program at once, and a
//   link left behind would lead a retrying program into that stranger's terminal.
// - With a file, the file is the EEPROM, in the formats of the program's image
//   files (store/): Intel HEX when the name ends in .hex or .eep, else the raw
//   bytes, so that the device takes what the program saved. Without a size the
//   file's own (128 or 256) is the device's; a size given that the file does not
//   have is a failure of the constructor. A missing file is created from the
//   built-in configuration, with one line on standard error saying so whether the
//   device logs or not. The file is written again in its own format (atomically,
//   by rename) at the start and after every stored write request and every
//   set_eeprom. A file that cannot be written at the start (its folder cannot be
//   written) is a failure of the constructor.
//
// Every method is safe to call from the test's thread while the device runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace sim {

// What the device received, in order.
enum class event_kind {
  leave,   // one complete "$GP" burst
  wake,    // the wake-up byte, answered or not; addr counts them: 1 for the first
  read,    // read request: addr
  write,   // write request: addr, data
  ignored, // a byte heard at the wrong speed or outside any exchange: data
};

struct event {
  event_kind kind;
  int addr = 0;
  uint8_t data = 0;
  int speed = 0; // the slave's speed when the bytes were heard (4800, 9600, ...)
};

struct faults {
  bool silent = false;      // never answers anything
  bool wrong_magic = false; // identification begins "PX": only the second byte is wrong
  int short_reply = 0;      // >0: send only this many identification bytes (1..3)
  bool split_reply = false; // five-byte reply sent as 4 + 1, split_gap_ms apart (a
                            // four-byte reply is sent whole)
  int split_gap_ms = 5;
  int bad_echo_at = -1;              // the echo of a write to this address differs
  int weak_cell_at = -1;             // a write to this address is echoed as sent but stored with
                                     // bit 0 inverted, as by a failing cell: only a read shows it
  int mute_after = -1;               // >=0: answer no request after this many requests
  int hangup_after = -1;             // >=0: hang up (close the master) after this many requests;
                                     // 0 hangs up at once
  int answer_from = 1;               // answer only the Kth wake-up and later ones
  int ident_delay_ms = 0;            // the identification starts this long after the wake-up byte
  std::vector<uint8_t> ident_tail{}; // sent straight after the identification (a
                                     // trailing zero, or CR LF)
  int answer_twice_at = -1;          // the answer to a read or write of this address is sent twice
  int twice_gap_ms = 0;              // the second copy this long after the first: a copy
                                     // still on its way when the next exchange begins
  int flip_once_at = -1;             // the first read of this address is answered with every bit
                                     // inverted, as a byte misread once on a noisy line; the fault
                                     // is then spent (back to -1), and set_faults arms it again
};

struct options {
  int speed = 0;          // 4800, 9600, or 0 for any speed
  int size = 256;         // 128 or 256 bytes of EEPROM; 0: as many as the file holds
                          // (256 without a file, or for a file made new)
  int version = 5;        // software version in the identification
  int memver = 4;         // layout version in the identification
  int reply_top = -1;     // -1: the four-byte identification on a 128-byte device and
                          // the five-byte one ending in 255 on a 256-byte device;
                          // 0..255: always the five-byte form with this last byte
  std::string file;       // load from and save to this file when not empty
  std::string link;       // make a symbolic link to the slave here when not empty;
                          // removed at a hang-up and when the device is destroyed
  bool line_time = false; // every byte takes ten bit times at the slave's speed
  int latency_ms = 0;     // every reply byte reaches the slave this much after it was
                          // due, as through a USB adapter's latency timer
  bool log = false;       // describe what the device does on standard error
  faults fault;
};

// The built-in configuration: version 5 sample (N0CALL-9, a New-N path, ...),
// 256 bytes; a 128-byte device uses its first 128.
std::array<uint8_t, 256> builtin_image();

class device {
public:
  // Opens the pseudo-terminal and starts serving. Throws std::runtime_error on failure.
  explicit device(const options& opt);
  ~device(); // stops serving, removes the link, closes the pty
  device(const device&) = delete;
  device& operator=(const device&) = delete;

  const std::string& slave_path() const;

  // The EEPROM as it is now (size bytes), and a way to set it (exactly size bytes,
  // else std::invalid_argument; saved to the file when there is one).
  std::vector<uint8_t> eeprom() const;
  void set_eeprom(const std::vector<uint8_t>& bytes);

  // Faults can be changed while serving; counters (requests, wake-ups) keep running.
  void set_faults(const faults& f);

  // Writes raw bytes to the line now, whatever the mode (stray bytes). Bytes injected
  // before the program opens the slave wait in its input queue, as a device's
  // chatter would. Throws std::runtime_error when they cannot be written.
  void inject(const std::vector<uint8_t>& bytes);

  // Closes the master side now, as a cable pulled out; returns once it is closed.
  void hangup();

  bool programming() const;              // the device is in programming mode
  struct termios slave_termios() const;  // the line's attributes (last known after a hang-up)
  std::vector<event> events() const;     // everything heard so far
  std::vector<uint8_t> received() const; // raw bytes heard at the right speed, in order
  void clear_record();                   // forget events() and received()

  // Number of requests (read + write) answered or refused so far.
  int requests() const;

  // Line-time emulation: how late the device's own replies were against their
  // absolute deadlines, the largest and the sum, and how many bytes were timed.
  std::chrono::microseconds worst_lateness() const;
  std::chrono::microseconds total_lateness() const;
  long timed_bytes() const;

  // Waits until pred(*this) holds or the timeout passes; true if it held.
  template <class P>
  bool wait_until(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred(*this)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

private:
  struct state;
  std::unique_ptr<state> s_;
};

} // namespace sim
