// A run on one port that a run on several ports started (cycle/fleet.h): what it hands
// back besides its standard output and standard error.
//
// The parent starts each child with the environment variable PINFINCH_MEMBER set;
// its value is a list of words:
//   "call"      after the handshake, the call sign's bytes are read, twice, even where
//               the command itself does not read them, for the summary;
//   "progress"  the transfers' progress as record lines, for the parent to draw.
// Without the variable nothing here prints, and nothing is read besides what the
// command reads. A record line is one line on standard error that begins with the
// byte 0x1E (no text the program prints holds that byte):
//   0x1E "progress DONE TOTAL"
//   0x1E "result version=V memver=M size=S written=N verified=0|1 call=CALL"
// The result line is the last line of the child, whatever its end; a field the child
// did not learn is left out (call= with nothing after it: the call sign was not read
// or its two reads did not agree).
#pragma once

#include "image/image.h"
#include "link/serial_port.h"

inline constexpr char member_variable[] = "PINFINCH_MEMBER";
inline constexpr char record_mark = '\x1e';

// Whether this run is a child of a run on several ports; the words of its variable.
bool is_member();
bool member_wants(const char* word);

// What the child learns on the way: the device's identity after a handshake, the call
// sign whenever the bytes at of img hold it as read or as written, the bytes written
// (each confirmed by its echo), and whether the last write read back as written.
void note_identity(const device_identity& id);
void note_call(const image& img, const address_set& at);
void note_written(const image& img, const address_set& at);
void note_verified();

// With "call": the call sign's bytes of the device reached on port, whose image (of the
// device's size) is img, read twice, noted when the two agree. A failed read is left
// for the command's own reads to report.
void read_call_for_member(serial_port& port, const image& img);

// With "progress": the link's transfer_progress, as record lines.
void member_progress(int done, int total);

// The result line, when this is a member; standard output flushed first.
void tell_member_result();
