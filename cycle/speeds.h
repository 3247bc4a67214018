// The line speed of each opening of the port.
//
// A device runs at 4800 or 9600 baud and says nothing of it, so the openings of the
// process take the two in turn, 4800 first, and the alternation goes on across
// cycles: after a failed handshake attempt the port is opened again at the other one.
// A user who knows the device's speed gives it (--speed), and every opening takes that
// one alone: a 9600-baud device then needs no failed attempt at 4800 baud first.
#pragma once

// The speeds a device runs at, the first one tried first.
inline constexpr int line_speeds[] = {4800, 9600};

class speed_plan {
public:
  // only: one of line_speeds, taken at every opening; 0 for the two in turn.
  explicit speed_plan(int only = 0) : only_(only) {}

  // The one speed --speed named; 0 for the two in turn.
  int only() const { return only_; }

  // The one speed of a line whose speed the program cannot set: --speed's, else the
  // first.
  int fixed() const { return only_ != 0 ? only_ : line_speeds[0]; }

  // The speed for the next opening.
  int next() {
    if (only_ != 0) return only_;
    last_ = last_ == line_speeds[0] ? line_speeds[1] : line_speeds[0];
    return last_;
  }

private:
  int only_;
  int last_ = line_speeds[1];
};
