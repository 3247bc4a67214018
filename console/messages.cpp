// The program's one voice: progress on standard output, failures on standard error.
#include "console/messages.h"

#include "console/streams.h"
#include "system/error_words.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

int failed_with = 0; // errno of the failed write to standard output
progress_stream progress_to = progress_stream::output;

// The stream progress lines go to now; nullptr when they are dropped.
FILE* progress_file() {
  switch (progress_to) {
  case progress_stream::output: return stdout;
  case progress_stream::error: return stderr;
  default: return nullptr;
  }
}

// One line on standard error, written at once after standard output's lines.
void error_line(const char* prefix, const char* format, va_list ap) {
  flush_output();
  char text[1024];
  std::vsnprintf(text, sizeof text, format, ap);
  std::fprintf(stderr, "%s%s\n", prefix, text);
}

} // namespace

void flush_output() {
  // The stream keeps only that it failed, not why, and a later flush of its emptied
  // buffer succeeds: the error number is taken here, where it is still current.
  const int e = flush_standard_output();
  if (e != 0 && failed_with == 0) failed_with = e;
}

bool output_failed() {
  flush_output();
  if (failed_with == 0 && std::ferror(stdout)) {
    // A write inside the stream failed, and the error number is long gone.
    failed_with = output_reader_gone() ? EPIPE : EIO;
  }
  return failed_with != 0;
}

int output_error() {
  return failed_with;
}

void send_progress_to(progress_stream to) {
  progress_to = to;
}

void say(const char* line) {
  say_format("%s", line);
}

void say_format(const char* format, ...) {
  FILE* to = progress_file();
  if (to == nullptr) return;
  if (to != stdout) flush_output(); // after the output it follows
  va_list ap;
  va_start(ap, format);
  std::vfprintf(to, format, ap);
  va_end(ap);
  std::fputc('\n', to);
  if (to == stdout) flush_output();
}

void report(const char* text) {
  const int e = errno != 0 ? errno : EIO;
  flush_output(); // keep the report after the progress lines that led to it
  std::fprintf(stderr, "%s: %s\n", text, error_text(e));
}

void complain(const char* name, const char* why) {
  flush_output();
  std::fprintf(stderr, "pinfinch: %s: %s\n", name, why);
}

void complain_format(const char* name, const char* format, ...) {
  char why[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(why, sizeof why, format, ap);
  va_end(ap);
  complain(name, why);
}

void alert(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  error_line("", format, ap);
  va_end(ap);
}

void usage_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  error_line("pinfinch: ", format, ap);
  va_end(ap);
  std::fprintf(stderr, "%s\n", help_hint);
}

void report_output_failure() {
  std::fprintf(stderr, "pinfinch: error writing standard output: %s\n", error_text(failed_with));
}
