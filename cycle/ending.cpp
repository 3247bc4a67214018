// The rule of the endings, the same on every system: flags that the system's handlers
// raise (cycle/interrupts.h), looked at by the cycle between its steps.
#include "cycle/ending.h"
#include "cycle/interrupts.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/progress.h"
#include "console/streams.h"
#include "link/serial_port.h"
#include "store/store.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Where a write-back stands: an interrupt is held back while it writes; once it has
// written, an interrupt stops at once again, but the last line still tells of the write.
enum : std::sig_atomic_t { no_write_back = 0, writing = 1, written = 2 };

volatile std::sig_atomic_t caught = 0;   // the first interrupt's kind
volatile std::sig_atomic_t hits = 0;     // interrupts so far
volatile std::sig_atomic_t guarded = 0;  // where the write-back stands
volatile std::sig_atomic_t in_write = 0; // where it stood at the first interrupt
bool noticed = false;
bool wrote = false;             // a write-back has begun in this run
int stopped_at = -1;            // the address at which a second interrupt stopped a write-back
const char* saved_to = nullptr; // the file a one-shot command has written, if any

// What the last write-back came to: how many bytes it wrote (-1: it failed, and said so),
// and whether a check has found them on the device.
int bytes_written = 0;
bool checked = false;

const char* plural(int n) {
  return n == 1 ? "" : "s";
}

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
  file_stop = 1;
  if (guarded != writing) link_stop = 1;
}

int first_interrupt() {
  return caught;
}

bool must_end() {
  const bool output_gone = output_failed();
  return caught != 0 || output_gone;
}

bool guard_write_back() {
  // Straight after a checked write, nothing settled between, the write goes on (a
  // restore's rewrite of the bytes its read-back found missed): a first interrupt that
  // let the write and its check run lets this part run too, and its bytes add up.
  const bool goes_on = guarded == written;
  if (!goes_on) noticed = false;
  stopped_at = -1;
  guarded = writing; // before the test: an interrupt in between is seen by both
  if (goes_on ? check_goes_on() : !must_end()) {
    wrote = true;
    if (!goes_on) bytes_written = 0;
    checked = false;
    return true;
  }
  guarded = no_write_back;
  // An interrupt that came between the two lines above found a write-back that had not
  // begun: for a new one, nothing was written.
  if (!goes_on) in_write = no_write_back;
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

void end_write_back(int written_now) {
  bytes_written = written_now < 0 ? -1 : bytes_written + written_now;
  guarded = written_now < 0 ? no_write_back : written;
}

bool check_goes_on() {
  if (output_failed()) return false;
  return caught == 0 || (in_write == writing && hits == 1);
}

void note_checked(bool agrees) {
  if (agrees) {
    checked = true;
    return;
  }
  bytes_written = -1; // the check's report tells what the device holds
}

void note_saved(const char* file) {
  saved_to = file;
}

void settle_write_back() {
  guarded = no_write_back;
}

void tell_interrupt() {
  // A write-back that failed or was stopped has said what became of it.
  if (caught == 0 || (in_write && bytes_written < 0)) return;
  flush_output();
  // After the echoed key, not on its line: the line it ends may be a prompt's.
  if (key_echoed(caught)) std::fputc('\n', stderr);
  if (!in_write && saved_to != nullptr)
    alert("Interrupted: saved to %s; nothing written to the device", saved_to);
  else if (!in_write)
    alert(wrote ? "Interrupted: nothing written since the last change"
                : "Interrupted: nothing written");
  else if (checked)
    alert("Interrupted: %d byte%s written and verified; the device is back in normal operation",
          bytes_written, plural(bytes_written));
  else
    alert("Interrupted: %d byte%s written, not verified; see what the device holds with "
          "--compare or --get",
          bytes_written, plural(bytes_written));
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
