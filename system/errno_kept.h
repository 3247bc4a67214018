// errno kept across a clean-up: a step that failed is reported by its own errno, not by
// that of a close or a message that came after it.
#pragma once

#include <cerrno>

// Takes errno when made and puts it back when it goes, however the scope ends; a
// return's value is computed before, so `const errno_kept kept; close(fd); return -1;`
// returns with the errno of the step before the close.
class errno_kept {
public:
  errno_kept() : e_(errno) {}
  ~errno_kept() { errno = e_; }
  errno_kept(const errno_kept&) = delete;
  errno_kept& operator=(const errno_kept&) = delete;

private:
  int e_;
};
