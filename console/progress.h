// How far a transfer with the device is, shown while it runs.
#pragma once

// The link's transfer_progress: on standard error, "N of TOTAL bytes" on one line,
// written over in place at most twenty times a second, and wiped (the cursor back at
// the line's start) once the transfer is done or ends short, so that whatever the
// program prints next starts on a clean line. The program sets it only when
// standard error is a terminal.
void show_progress(int done, int total);
