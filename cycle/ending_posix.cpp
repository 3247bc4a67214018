// Interrupts on POSIX: signal handlers that raise the endings' flags, and the end by
// the signal that came.
#include "cycle/ending.h"
#include "cycle/interrupts.h"

#include "console/input.h"

#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int endings[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_interrupt(int sig) {
  note_interrupt(sig);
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

void sleep_between_cycles() {
  // As the link's and the console's waits: the flag tested with the signals held
  // back, which are let in only inside the sleep.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const struct timespec second = {1, 0};
  if (first_interrupt() == 0) ppoll(nullptr, 0, &second, &before);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool key_echoed(int kind) {
  return (kind == SIGINT || kind == SIGQUIT) && input_echoes_control_keys();
}

void end_by_interrupt(int kind) {
  die_by(kind);
}

void end_by_closed_pipe(int) {
  die_by(SIGPIPE);
}
