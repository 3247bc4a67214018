// The standard streams as the system gives them (console/streams_posix.cpp,
// console/streams_win32.cpp): what the console's line input reads with, and what the
// program asks of its streams.
#pragma once

#include <csignal>
#include <cstddef>

// Set from a signal handler: a wait for a line ends at once (read_line returns
// false with errno EINTR), even when the signal came just before the wait began.
extern volatile std::sig_atomic_t input_stop;

// Makes the standard streams safe to use before anything else runs. On POSIX each
// closed one is opened on /dev/null (a port opened later would otherwise be given
// its descriptor, and console text would go over the line); on Windows the streams
// carry bytes as written (LF line ends, no CR added) and the console shows UTF-8.
// False, errno kept, when that cannot be done.
bool prepare_streams();

// Gives back what prepare_streams changed beyond the program: on Windows the console's
// output code page, which outlives the program in the user's window. Nothing on POSIX.
// Runs by itself when the program returns from main; the endings that do not return
// call it.
void restore_streams();

// The program's arguments in UTF-8: argv itself on POSIX; on Windows the wide
// command line, converted, which keeps names the local code page cannot show.
char** arguments_in_utf8(int argc, char** argv);

// Whether standard input, or standard error, is a terminal (a console on Windows).
bool input_is_terminal();
bool error_is_terminal();

// Whether standard error is a terminal that moves its cursor on the ANSI sequences (up a
// line, erase to the end), so that lines can be drawn over in place: a POSIX terminal but
// a dumb one; a Windows console that takes the sequences (switched on here).
bool error_redraws_in_place();

// Whether standard input is a terminal that hands over a line per read: a POSIX
// terminal in its line mode, a Windows console with line input.
bool input_is_line_terminal();

// One read of standard input, of up to n bytes: the byte count, 0 at the end of input,
// -1 when it failed (errno), read_interrupted when input_stop was set or a signal
// ended the wait (standard input has not ended). Waits as long as it takes otherwise.
inline constexpr long read_interrupted = -2;
long read_input(char* p, size_t n);

// Flushes standard output: 0, or the error number of the write that failed (EIO when
// the system gives none). On Windows that is the system's error of the write, since
// its C library does not always set errno for one.
int flush_standard_output();

// After a failed write to standard output whose error number is gone: whether it
// failed because its reader has gone (a closed pipe).
bool output_reader_gone();

// Windows alone (console/streams_win32.cpp), for the console's control handler: the
// program reads the console's keys itself, so the console shows none of them.
// Shows ^C where the cursor stands when standard input is a console that echoes the keys,
// as a terminal shows the key that interrupts.
void show_interrupt_key();
// Ends every wait for standard input at once, now and from now on; called after input_stop
// was raised.
void wake_input_waits();
