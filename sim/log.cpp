// What the simulated device tells on standard error: its failures always, and with
// logging on, its transfers as runs of like events, one line a run.
#include "sim/state.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace sim {

namespace {

using namespace std::chrono_literals;

// A transfer's log line is written once the line has been quiet this long.
constexpr auto quiet_for_log = 250ms;

} // namespace

void device::state::note(const char* fmt, ...) {
  if (!opt.log) return;
  double t = std::chrono::duration<double>(monotonic_clock::now() - started).count();
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "pinfinch-sim [%8.3f] %s\n", t, text);
}

// Failures of the device itself are always reported, logging or not.
void device::state::fail(const std::string& what) {
  std::fprintf(stderr, "pinfinch-sim: %s\n", what.c_str());
}

void device::state::flush_run() {
  run r = log_run;
  log_run = run{};
  switch (r.kind) {
  case run_kind::none: return;
  case run_kind::leave:
    note("heard %d leave burst%s%s", r.count, r.count == 1 ? "" : "s",
         r.left ? ": left programming mode" : " (normal mode)");
    return;
  case run_kind::read:
  case run_kind::write: {
    const char* verb = r.kind == run_kind::read ? "read" : "wrote";
    if (r.unanswered == 0 && r.count == 1)
      note("%s 1 byte (address %d)", verb, r.first);
    else if (r.unanswered == 0)
      note("%s %d bytes (addresses %d to %d)", verb, r.count, r.first, r.last);
    else
      note("%s %d byte%s (addresses %d to %d), %d request%s not answered", verb, r.count,
           r.count == 1 ? "" : "s", r.first, r.last, r.unanswered, r.unanswered == 1 ? "" : "s");
    return;
  }
  case run_kind::stray:
    note("ignored %d byte%s outside any exchange", r.count, r.count == 1 ? "" : "s");
    return;
  case run_kind::wrong_speed:
    note("ignored %d byte%s sent at %d baud: the device runs at %d baud", r.count,
         r.count == 1 ? "" : "s", r.baud, opt.speed);
    return;
  }
}

void device::state::count_run(run_kind k, int addr, bool answered, int baud) {
  // A transfer of some addresses only shows as a run for each stretch of them, so that
  // the log names every address read or written.
  const bool addressed = k == run_kind::read || k == run_kind::write;
  if (log_run.kind != k || (k == run_kind::wrong_speed && log_run.baud != baud) ||
      (addressed && addr != log_run.last + 1)) {
    flush_run();
    log_run.kind = k;
    log_run.first = addr;
    log_run.baud = baud;
  }
  ++log_run.count;
  log_run.last = addr;
  if (!answered) ++log_run.unanswered;
  log_run.at = monotonic_clock::now();
}

void device::state::flush_quiet_run() {
  if (log_run.kind != run_kind::none && monotonic_clock::now() - log_run.at > quiet_for_log)
    flush_run();
}

} // namespace sim
