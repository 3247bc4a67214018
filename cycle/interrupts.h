// Between the rule of the endings (cycle/ending.cpp) and the way the system delivers an
// interrupt (cycle/ending_posix.cpp: signals; cycle/ending_win32.cpp: the console's
// control events).
#pragma once

// What the system's handler does for an interrupt of kind (never 0: a signal number on
// POSIX, a control event's number plus one on Windows): only flags, safe in a signal
// handler and from the thread Windows runs a control handler on.
void note_interrupt(int kind);

// The kind of the first interrupt, 0 while none has come.
int first_interrupt();

// Whether the key that sent an interrupt of kind was echoed where the user types (^C,
// ^\), so that the cursor stands after it rather than at the start of a line.
bool key_echoed(int kind);

// Ends the program as an interrupt of kind ends a program on this system: by the
// same signal raised again on POSIX; with STATUS_CONTROL_C_EXIT on Windows.
[[noreturn]] void end_by_interrupt(int kind);

// Ends the program after a write to a pipe whose reader has gone: by SIGPIPE on POSIX;
// on Windows, which has no such signal, with status and the report of the failed write.
[[noreturn]] void end_by_closed_pipe(int status);
