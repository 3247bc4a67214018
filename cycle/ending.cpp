// The rule of the endings, the same on every system: flags that the system's handlers
// raise (cycle/interrupts.h), looked at by the cycle between its steps.
#include "cycle/ending.h"
#include "cycle/interrupts.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/progress.h"
#include "console/streams.h"
#include "link/serial_port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t caught = 0;   // the first interrupt's kind
volatile std::sig_atomic_t hits = 0;     // interrupts so far
volatile std::sig_atomic_t guarded = 0;  // a write-back is running
volatile std::sig_atomic_t in_write = 0; // the first interrupt came during a write-back
bool noticed = false;
bool wrote = false;  // a write-back has begun in this run
int stopped_at = -1; // the address at which a second interrupt stopped a write-back

} // namespace

// Only flags: the cycle acts on them. Waits end at once, but for a write-back's: it
// stops between two bytes at the second interrupt, so that the bytes it leaves new
// on the device are known to the byte.
void note_interrupt(int kind) {
  if (caught == 0) {
    caught = kind;
    in_write = guarded;
  }
  hits = hits + 1;
  input_stop = 1;
  if (!guarded) link_stop = 1;
}

int first_interrupt() {
  return caught;
}

bool must_end() {
  const bool output_gone = output_failed();
  return caught != 0 || output_gone;
}

bool guard_write_back() {
  noticed = false;
  stopped_at = -1;
  guarded = 1; // before the test: an interrupt in between is seen by both
  if (!must_end()) {
    wrote = true;
    return true;
  }
  guarded = 0;
  return false;
}

bool write_back_goes_on(int address) {
  if (hits > 1) {
    stopped_at = address;
    return false;
  }
  if (hits == 0 || noticed) return true;
  noticed = true;
  show_progress(-1, 0); // the notice on a line of its own, not after the byte count
  alert("Interrupted: finishing the write-back, then leaving programming mode; "
        "interrupt again to stop now");
  return true;
}

int write_back_stopped_at() {
  return stopped_at;
}

void end_write_back() {
  guarded = 0;
}

void tell_interrupt() {
  // A write-back interrupted says what became of it by itself.
  if (caught == 0 || in_write) return;
  flush_output();
  // After the echoed key, not on its line: the line it ends may be a prompt's.
  if (key_echoed(caught)) std::fputc('\n', stderr);
  alert(wrote ? "Interrupted: nothing written since the last change"
              : "Interrupted: nothing written");
}

void end_program(int status) {
  if (caught != 0) {
    std::fflush(stdout);
    restore_streams();
    end_by_interrupt(caught);
  }
  if (output_error() == EPIPE) {
    restore_streams();
    end_by_closed_pipe(status);
  }
  report_output_failure();
  restore_streams();
  std::_Exit(status);
}
