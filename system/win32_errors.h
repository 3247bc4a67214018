// The errno that stands for a Windows system error, so that every report reads an error
// number whatever the system.
#pragma once

// The errno for a system error code: the C library's number where one means the same
// (ENOENT for a file or a path not found, EACCES, EEXIST, ENOSPC, EPIPE for a pipe
// without a reader, ETIMEDOUT),
// else system_error_base plus the code, which error_text gives the system's words for.
int errno_of(unsigned long code);

// The errno for a refused opening of path: Windows opens a serial port for one program at
// a time and refuses every other as access denied, so for a device (a COM port) that
// means EBUSY; for a file it is a permission, EACCES. A sharing violation is EBUSY.
int errno_of_opening(unsigned long code, bool device);

// Sets errno for GetLastError() and returns -1.
int fail_with_last_error();
