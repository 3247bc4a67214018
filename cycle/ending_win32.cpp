// Interrupts on Windows: the console's control events raise the endings' flags, as the
// signals do on POSIX. Ctrl-C and Ctrl-Break stand for SIGINT, closing the console
// window, logging off and shutting down for SIGHUP and SIGTERM; the rule is the same
// (the cycle stops at its next step, a write-back runs to its end unless a second
// interrupt comes), and the program then ends as Windows programs end on Ctrl-C.
#include "cycle/ending.h"
#include "cycle/interrupts.h"

#include "console/input.h"
#include "console/messages.h"
#include "console/streams.h"

#include <windows.h>

#include <cstdlib>

namespace {

// What ExitProcess is given when Ctrl-C ends a program: STATUS_CONTROL_C_EXIT.
constexpr unsigned control_c_exit = 0xC000013A;

// Runs on a thread of its own, which Windows starts for each event.
BOOL WINAPI on_control(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    show_interrupt_key();
    note_interrupt(static_cast<int>(event) + 1);
    wake_input_waits();
    return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    note_interrupt(static_cast<int>(event) + 1);
    wake_input_waits();
    // Windows ends the program as soon as this returns: the thread waits here while the
    // cycle finishes its step, leaves programming mode and closes the port, until
    // end_program ends the process (or the system's own limit of a few seconds).
    Sleep(INFINITE);
    return TRUE;
  default: return FALSE;
  }
}

} // namespace

void install_endings() {
  SetConsoleCtrlHandler(on_control, TRUE);
}

void sleep_between_cycles() {
  for (int waited = 0; waited < 1000 && first_interrupt() == 0; waited += 20)
    Sleep(20);
}

bool key_echoed(int kind) {
  // The console shows ^C where Ctrl-C or Ctrl-Break was pressed at a line it reads.
  return (kind == CTRL_C_EVENT + 1 || kind == CTRL_BREAK_EVENT + 1) && input_echoes_control_keys();
}

void end_by_interrupt(int) {
  ExitProcess(control_c_exit);
}

void end_by_closed_pipe(int status) {
  // No signal tells the user's shell why the program ended: its line does.
  report_output_failure();
  std::_Exit(status);
}
