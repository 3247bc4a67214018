// The one-shot commands beside the interactive program: save the device's
// configuration to a file, restore it from one, compare the two, show a file.
//
// Each does its one job and ends with an exit status (cmp's convention for the
// comparison): 0 done (the same), 1 the device or a transfer failed (they differ),
// 2 a bad file or one that cannot be written, refused before the device is
// touched, or an image of another size than the device's (compare: 2 whenever it
// could not compare). Whatever they print or keep as the device's comes from two reads
// that agree. With --dry-run, restore reads the device and prints what would change,
// and writes nothing. Files are checked or read before the port is opened. With
// the device there is no prompt to connect: the port is opened and the handshake
// attempts are made as in a cycle, and every end with a port open leaves
// programming mode and closes the port.
#pragma once

#include "cycle/connect.h"
#include "cycle/options.h"
#include "cycle/speeds.h"
#include "store/store.h"

namespace exit_status {
inline constexpr int done = 0;
inline constexpr int failed = 1;  // the device or a transfer; for compare: they differ
inline constexpr int refused = 2; // a usage error, a file, or a device of another size
} // namespace exit_status

// Runs the one-shot command of cl's mode (save, restore, compare, show, get or set)
// on port (not used by show, nor by get with a FILE), opened at the speeds of speeds.
// Returns the exit status.
int run_oneshot(const command_line& cl, const char* port, speed_plan& speeds);

// The steps the one-shot commands share.

// Reads the image file into f, or into img as an image of the file's size; false after
// the complaint.
bool load_or_complain(const char* file, image_file& f);
bool load_or_complain(const char* file, image& img);

// Opens the port at the speeds of speeds, wakes the device and reads its whole image
// into c. False after the failure has been reported; the device is given back when c
// goes.
bool read_device(const char* port, speed_plan& speeds, connection& c);

// read_device up to the read: c's image is all zero, of the device's size, for the
// command to read what it needs (read_current).
bool reach_device(const char* port, speed_plan& speeds, connection& c);

// Writes the bytes of want at the addresses of at onto the device of c (nothing when at
// is empty), then reads check back into c's image and compares it with want there. A
// byte of check that differs is a verification failure, unless it is outside at and
// missed is given: it then goes into *missed (a byte not written, which the device does
// not hold as want has it). The exit status, after the report of a failure.
int write_and_verify(connection& c, const image& want, const address_set& at,
                     const address_set& check, address_set* missed = nullptr);

// What a dry run says on standard output, whatever else it says.
extern const char dry_run_line[];
