// The rule of the endings, the same on every system: flags that the system's handlers
// raise (cycle/interrupts.h), looked at by the cycle between its steps.
#include "cycle/ending.h"
#include "cycle/interrupts.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/progress.h"
#include "link/link.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t caught = 0;  // the first interrupt's kind
volatile std::sig_atomic_t hits = 0;    // interrupts so far
volatile std::sig_atomic_t guarded = 0; // a write-back is running
bool noticed = false;

} // namespace

// Only flags: the cycle acts on them. Waits for a line end at once; while a
// write-back runs, the link is told to give up only at the second interrupt.
void note_interrupt(int kind) {
  if (caught == 0) caught = kind;
  hits = hits + 1;
  input_stop = 1;
  if (!guarded || hits > 1) link_stop = 1;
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
  guarded = 1; // before the test: an interrupt in between is seen by both
  if (!must_end()) return true;
  guarded = 0;
  return false;
}

void notice_interrupt() {
  if (hits == 0 || noticed) return;
  noticed = true;
  show_progress(-1, 0); // the notice on a line of its own, not after the byte count
  alert("Interrupted: finishing the write-back, then leaving programming mode; "
        "interrupt again to stop now");
}

void end_write_back() {
  guarded = 0;
}

void end_program(int status) {
  if (caught != 0) {
    std::fflush(stdout);
    end_by_interrupt(caught);
  }
  if (output_error() == EPIPE) end_by_closed_pipe(status);
  report_output_failure();
  std::_Exit(status);
}
