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

#include "cycle/options.h"
#include "cycle/session.h"
#include "cycle/speeds.h"
#include "store/store.h"

// Runs the one-shot command of cl's mode (save, restore, compare, show, get or set)
// on port (not used by show, nor by get with a FILE), opened at the speeds of speeds.
// Returns the exit status.
int run_oneshot(const command_line& cl, const char* port, speed_plan& speeds);
