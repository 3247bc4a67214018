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

constexpr int endings[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t caught = 0;  // the first interrupt's signal
volatile std::sig_atomic_t hits = 0;    // interrupts so far
volatile std::sig_atomic_t guarded = 0; // a write-back is running
bool noticed = false;

// Only flags: the cycle acts on them. Waits for a line end at once; while a
// write-back runs, the link is told to give up only at the second interrupt.
void on_interrupt(int sig) {
  if (caught == 0) caught = sig;
  hits = hits + 1;
  input_stop = 1;
  if (!guarded || hits > 1) link_stop = 1;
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
    die_by(caught);
  }
  if (output_error() == EPIPE) die_by(SIGPIPE);
  report_output_failure();
  _exit(status);
}
