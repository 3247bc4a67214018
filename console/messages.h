// The program's one voice: every line it says about what it does or what went wrong.
//
// One rule per stream:
// - standard output carries what the user asked for: the listing, the prompts, the
//   commands' own lines, the one-shot commands' results, and, in the interactive
//   program, the progress lines (say), each shown at once, since a wait on the device
//   or the user follows;
// - standard error carries what went wrong: a failure that ends a cycle in the form
//   "TEXT: reason" (report), a one-shot command's "pinfinch: NAME: why" (complain),
//   a usage refusal (usage_error), any other warning (alert), and the line that says
//   standard output failed. Standard output is flushed first, so that a failure
//   stands after the lines that led to it.
//
// A write to standard output that fails is kept with its error number: the cycle
// asks output_failed() between its steps and ends the program.
#pragma once

#include <cstdio>

// Flushes standard output; a failure is kept, with its error number.
void flush_output();

// True once a write to standard output has failed; flushes it to find out.
bool output_failed();

// The error number of the failed write to standard output; 0 when none failed.
int output_error();

// Where the progress lines go: standard output for the interactive program, standard
// error for the one-shot commands (whose standard output holds only their result), or
// nowhere (--quiet).
enum class progress_stream { output, error, none };
void send_progress_to(progress_stream to);

// A progress line, shown at once.
void say(const char* line);
void say_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "TEXT: description" of errno on standard error; a step that failed without saying
// why is an input/output error as far as the user can tell, never "Success".
void report(const char* text);

// "pinfinch: NAME: why" on standard error.
void complain(const char* name, const char* why);
void complain_format(const char* name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One line of any other form on standard error.
void alert(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A usage refusal on standard error, in the usual form of command-line tools: the
// problem on one line, "pinfinch: PROBLEM", then the line that points to --help.
inline constexpr char help_hint[] = "Try 'pinfinch --help' for more information.";
void usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "pinfinch: error writing standard output: reason" on standard error.
void report_output_failure();
