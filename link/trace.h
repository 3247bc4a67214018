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
// Each write is one line, written at once, and writes that repeat the one before are
// counted, not repeated. Bytes received are gathered into one line (sixteen bytes at
// most) for as long as they follow each other, so that a reply the device sends in one
// burst is one line even when its bytes come one by one at the line's pace; the line
// is written once the burst is over: when the program sends or closes, or when a wait
// for the next byte has been quiet for trace_gap_ms or ends without one. Nothing here
// changes what the port does.
#pragma once

#include <cstddef>
#include <cstdint>

// The port at path was opened just now at speed; how the low-latency request went.
void trace_opened(const char* path, const char* latency, int speed);
void trace_sent(const uint8_t* bytes, size_t n);
// A received line quiet this long is over; longer than a USB adapter's default 16 ms
// latency timer, so that a burst it hands over in pieces stays on one line.
inline constexpr int trace_gap_ms = 20;

// One byte read; it joins the line being gathered.
void trace_got(uint8_t b);
// Whether received bytes are being gathered into a line not yet written.
bool trace_gathering();
// The wait for the next byte was quiet: the gathered line is written.
void trace_burst_over();
// A wait for a byte that ended without one after ms milliseconds.
void trace_nothing(int ms);
// A read that failed with errno e.
void trace_failed(int e);
void trace_closed();
