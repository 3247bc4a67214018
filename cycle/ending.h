// How the program ends: interrupts and a standard output that takes nothing more.
//
// An interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) still ends the program, but
// safely: the cycle stops at its next step, leaves programming mode when a port is
// open and closes the port, and the program then ends by the same signal, so the
// calling shell sees an interrupted program. A write-back is the exception: the first
// interrupt lets it run to its end (a half-written image would go out on the air),
// a second one stops it after the byte under way, so that what the device holds is
// known: the bytes below that one new, the rest as they were.
//
// SIGPIPE is ignored; a failed write to standard output counts as the end in the
// same way. After a closed pipe the program ends by SIGPIPE, as pipeline tools do;
// after any other failure with a failure's status and a line on standard error. So do
// the one-shot commands, and --help, --version and --list once they have printed.
#pragma once

// Installs the handlers; a signal that was ignored when the program started (nohup,
// a background job of a script) stays ignored.
void install_endings();

// True once an interrupt came or standard output has failed: the cycle must stop.
// Flushes standard output to find out.
bool must_end();

// The second between cycles; an interrupt ends it at once.
void sleep_between_cycles();

// Around a write-back. guard_write_back is false when the program must end already
// (the write-back is then not begun); otherwise a first interrupt from now on lets
// the write go on. write_back_goes_on is asked before every byte, with the address
// about to be written (of a whole image, the bytes written so far): after a first
// interrupt it says at once on standard error that the write-back is being finished,
// and it is false after a second one, whose stop write_back_stopped_at then tells (that
// address; -1 when it did not stop).
// A guard_write_back straight after a write's check, before settle_write_back, goes on
// with that write: its bytes add to it, and it runs when the check did.
bool guard_write_back();
bool write_back_goes_on(int address);
int write_back_stopped_at();

// After the write: the number of bytes written, every one echoed, or -1 when it failed
// or was stopped (its report is made). From here an interrupt stops at once again, and
// until settle_write_back the program's last line after one tells what became of the
// bytes written: checked, or not.
void end_write_back(int written);

// Whether the check of what was written goes on: no interrupt came, or only a first one
// during the write, which the write-back ran to its end for. A later one stops the check.
bool check_goes_on();

// The check's verdict: the device holds what was written (the menu's check is the echo
// of every byte), or not (its report is made).
void note_checked(bool agrees);

// A one-shot command has written its file (--save): the last line after an interrupt
// names it, besides the device that had nothing written.
void note_saved(const char* file);

// The interactive program's next command begins: an interrupt from now on has written
// nothing since the last change.
void settle_write_back();

// Says on standard error, on a line of its own, what an interrupt that ends the
// program left: nothing written, or nothing since the last change, or a file saved and
// nothing written to the device; or, when it came
// during a write-back or its check, the bytes written and checked, or written and not
// checked. Nothing when no interrupt came, or a write-back's failure or stop said
// itself what became of it.
void tell_interrupt();

// Ends the program once the port is closed, as must_end found: by the signal that
// came, by SIGPIPE, or with status after a report (1, the status of a failure, unless
// the command has another one for it).
[[noreturn]] void end_program(int status = 1);
