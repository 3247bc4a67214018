// The line speed of each opening of the port.
//
// A device runs at 4800 or 9600 baud and says nothing of it, so the openings of the
// process take the two in turn, 4800 first, and the alternation goes on across
// cycles: after a failed handshake attempt the port is opened again at the other one.
#pragma once

class speed_plan {
 public:
  // The speed for the next opening.
  int next() {
    last_ = last_ == 4800 ? 9600 : 4800;
    return last_;
  }

 private:
  int last_ = 9600;
};
