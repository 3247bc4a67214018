// The wire trace: what the port code tells standard error when wire_trace is on.
//
// One line per event, stamped with the milliseconds since the port was opened and the
// line's speed:
//   trace     0.021 ms  4800 baud  opened /dev/ttyUSB0, low latency set
//   trace     0.035 ms  4800 baud  sent 24 47 50  "$GP"
//   trace     0.402 ms  4800 baud  sent the same 159 times more
//   trace   102.713 ms  4800 baud  got  50 46 05 04 ff  "PF..."
//   trace  2101.114 ms  4800 baud  nothing came for 2000 ms
//   trace  2101.530 ms  4800 baud  closed
// Each write is one line, and writes that repeat the one before are counted, not
// repeated. Bytes received are gathered while more of them are already waiting, so a
// burst that arrived together is one line (sixteen bytes at most); each line is
// written as soon as it is complete. Nothing here changes what the port does.
#pragma once

#include <cstddef>
#include <cstdint>

// The port at path was opened just now; how the low-latency request went.
void trace_opened(const char* path, const char* latency);
void trace_sent(const uint8_t* bytes, size_t n);
// One byte read; more tells whether further bytes are already waiting.
void trace_got(uint8_t b, bool more);
// A wait for a byte that ended without one after ms milliseconds.
void trace_nothing(int ms);
// A read that failed with errno e.
void trace_failed(int e);
void trace_closed();
