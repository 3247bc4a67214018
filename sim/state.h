// The simulated device's inside, shared by its sources and private to sim/: what the
// serving thread and the test's thread share, behind one lock, and what the serving thread
// keeps to itself. device.cpp is the device as tests see it, line.cpp the pseudo-terminal
// and the line's time, protocol.cpp what the device hears and answers, log.cpp what it
// tells, eeprom.cpp the EEPROM it keeps.
#pragma once

#include "sim/sim.h"
#include "system/clock.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace sim {

// "what: " and the words of errno.
std::string describe(const std::string& what);

// Writes all n bytes to fd, waiting for room when the other side is not reading; false
// with errno when a write fails.
bool write_all(int fd, const uint8_t* p, size_t n);

// Ten bit times: start bit, eight data bits, stop bit. Zero when there is no speed.
monotonic_clock::duration byte_time(int baud);

struct device::state {
  explicit state(const options& o) : opt(o), armed(o.fault) {}

  // --- Set at construction, read-only afterwards ---------------------------------
  options opt;
  std::string path;
  monotonic_clock::time_point started = monotonic_clock::now();
  std::thread server;

  // --- Shared with the test thread, behind lock ---------------------------------------
  mutable std::mutex lock;
  std::condition_variable cv;
  int master = -1;
  int own_slave = -1; // kept open so the program's closing never hangs up the master
  std::vector<uint8_t> eeprom;
  faults armed; // the faults as set now
  std::vector<event> events;
  std::vector<uint8_t> received;
  int requests = 0;
  int wakes = 0;
  bool in_programming = false;
  termios line_attributes{}; // last attributes read from the line
  bool stop = false;
  bool want_hangup = false;
  bool hung = false;
  std::chrono::microseconds worst{0};
  std::chrono::microseconds total{0};
  long timed = 0;

  // --- The serving thread's own -------------------------------------------------------
  struct in_byte {
    uint8_t b;
    int baud;
    monotonic_clock::time_point heard;
  };
  struct out_byte {
    uint8_t b;
    monotonic_clock::time_point due;
    bool timed;
  };
  std::deque<in_byte> incoming;
  std::deque<out_byte> outgoing;
  monotonic_clock::time_point receive_free{};  // when the receive line is free again
  monotonic_clock::time_point transmit_free{}; // when the transmit line is free again
  monotonic_clock::time_point drain_start{};
  monotonic_clock::time_point last_write{};
  bool draining = false;
  bool seen_pending = false; // the last answer was seen waiting in the slave's queue

  enum class parse { idle, dollar, dollar_g, read_addr, write_addr, write_data };
  parse parser = parse::idle;
  int write_addr = 0;

  // The log tells transfers, not bytes: runs of like events are counted and written
  // as one line when the run ends.
  enum class run_kind { none, leave, read, write, stray, wrong_speed };
  struct run {
    run_kind kind = run_kind::none;
    int count = 0;
    int unanswered = 0;
    int first = 0;
    int last = 0;
    int baud = 0;
    bool left = false; // the run took the device out of programming mode
    monotonic_clock::time_point at{};
  } log_run;

  // log.cpp
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void fail(const std::string& what);
  void flush_run();
  void flush_quiet_run();
  void count_run(run_kind k, int addr, bool answered, int baud);

  // line.cpp
  void serve();
  void hear_the_rest();
  void read_batch();
  void take(const uint8_t* p, size_t n, monotonic_clock::time_point seen);
  // From byte split_at on, the bytes go gap_ms after the ones before.
  void send(const std::vector<uint8_t>& bytes, monotonic_clock::time_point at, int baud,
            int split_at = -1, int gap_ms = 0);
  void flush_output();
  void check_hangup(monotonic_clock::time_point now);
  void close_line();
  void remove_link();

  // protocol.cpp
  void hear(uint8_t b, int baud, monotonic_clock::time_point at);
  void wake(int baud, monotonic_clock::time_point at);
  void leave(int baud);
  void request_read(int addr, int baud, monotonic_clock::time_point at);
  void request_write(int addr, uint8_t data, int baud, monotonic_clock::time_point at);
  bool muted() const;
  void send_answer(int addr, uint8_t b, monotonic_clock::time_point at, int baud);

  // eeprom.cpp
  bool store(std::string& why);
  void save();
  void keep_or_throw();
  void load();
};

} // namespace sim
