// The differences between a device's image and a file's, for --compare.
#pragma once

#include <cstdint>

// Prints one line on standard output for each setting whose value differs between
// dev and file (size bytes each, 128 or 256), named as the listing names it, with
// both values; a line for the option bits that no setting shows; and one for the
// other bytes from 7 up that differ where no setting shows them (marker bits, the
// low bit of an address byte, bytes after a text's end). A last line says when
// bytes 0 to 6 differ, which are each device's own and do not count. Returns the
// number of lines that count: 0 when the two hold the same bytes from 7 up.
int print_differences(const uint8_t* dev, const uint8_t* file, int size, const char* file_name);
