// Console line input: one line of standard input per call, read straight from
// descriptor 0 so that nothing is read ahead of the line being asked for.
//
// A call takes one line: bytes through the line feed, or, from a terminal in its
// line mode, what one read hands over (a line ended by Enter or by Ctrl-D). Of a line
// longer than the limit the first bytes up to the limit are kept and the rest, up to
// and including its line end, is dropped. Trailing carriage returns and line feeds
// are removed, nothing else. A read that fails counts as an empty line (the bytes of
// the line so far are dropped), and standard input counts as ended from then on,
// since a descriptor that cannot be read keeps failing at once. Standard output is
// flushed before the wait, so a prompt always shows before the program waits, on a
// terminal or through a pipe.
#pragma once

#include <cstddef>

#include "console/streams.h"

inline constexpr size_t enter_limit = 80;  // the wait for Enter
inline constexpr size_t choice_limit = 79; // a choice line
inline constexpr size_t value_limit = 129; // a value line

// Reads one line into buf (which holds limit + 1 bytes), zero-terminated.
// Returns false at end of input with nothing read, after a failed read, when
// standard output could not be flushed, or when a signal interrupted the wait
// (errno EINTR; input has not ended then); buf is then empty.
bool read_line(char* buf, size_t limit);

// True when the last read_line call met the end of input or a failed read, so that a
// caller can keep an end of input of its own (the help screen's wait does).
bool read_met_end();

// True when standard input is a terminal that echoes the keys that send signals, as
// ^C, so that the cursor stands after the echo (console/streams_posix.cpp,
// console/streams_win32.cpp).
bool input_echoes_control_keys();
