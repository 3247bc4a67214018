// Interrupts and a failing standard output: flags set by the handlers, looked at by
// the cycle between its steps.
#include "cycle/ending.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/progress.h"
#include "link/link.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int endings[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t caught = 0;   // the first interrupt's signal
volatile std::sig_atomic_t hits = 0;     // interrupts so far
volatile std::sig_atomic_t guarded = 0;  // a write-back is running
volatile std::sig_atomic_t in_write = 0; // the first interrupt came during a write-back
bool noticed = false;
bool wrote = false;  // a write-back has begun in this run
int stopped_at = -1; // the bytes a write-back stopped by a second interrupt had written

// Only flags: the cycle acts on them. Waits end at once, but for a write-back's: it
// stops between two bytes at the second interrupt, so that the bytes it leaves new
// on the device are known to the byte.
void on_interrupt(int sig) {
  if (caught == 0) {
    caught = sig;
    in_write = guarded;
  }
  hits = hits + 1;
  input_stop = 1;
  if (!guarded) link_stop = 1;
}

// Whether the key that sent sig was echoed on the terminal (^C, ^\), so that the
// cursor stands after it rather than at the start of a line.
bool key_echoed(int sig) {
  return (sig == SIGINT || sig == SIGQUIT) && input_echoes_control_keys();
}

[[noreturn]] void die_by(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  raise(sig);
  _exit(128 + sig); // only if the signal did not end the process
}

} // namespace

void install_endings() {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = 0; // no SA_RESTART: a blocked wait returns and the flag is seen
  sigemptyset(&sa.sa_mask);
  for (int sig : endings)
    sigaddset(&sa.sa_mask, sig);
  for (int sig : endings) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

bool must_end() {
  const bool output_gone = output_failed();
  return caught != 0 || output_gone;
}

void sleep_between_cycles() {
  // As the link's and the console's waits: the flag tested with the signals held
  // back, which are let in only inside the sleep.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const struct timespec second = {1, 0};
  if (caught == 0) ppoll(nullptr, 0, &second, &before);
  sigprocmask(SIG_SETMASK, &before, nullptr);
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

bool write_back_goes_on(int written) {
  if (hits > 1) {
    stopped_at = written;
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
    die_by(caught);
  }
  if (output_error() == EPIPE) die_by(SIGPIPE);
  report_output_failure();
  _exit(status);
}
