// The settings by name from the command line: --get, --set and --apply, and
// --list-keys. Every key and value goes through the table of settings
// (image/settings.h); the device is reached, and written, as the other one-shot
// commands reach and write it (cycle/session.h).
//
// --get prints every setting as a "key = value" line in the table's order, or with
// KEYs the value of each alone on a line, in the order given; from the device or, with
// --in, from an image file. From the device it reads the whole image without a KEY,
// else only the bytes the KEYs' settings live in (a text as far as its end), twice
// either way: the second read reads what the first did, and nothing is printed from a
// byte the two reads do not give alike. Nothing is written.
//
// --set and --apply check every KEY and VALUE (the file's first, then the command
// line's, whose values win) before the port is opened; then the bytes the settings
// named live in and depend on (their footprints, a text as far as its end) and those
// the new values store are read, and read again, which must agree. The settings are applied to one
// image, and one line for each setting whose bytes change says its old and new value (and the
// bytes, when the two print alike). When no byte changes, "Nothing to change" and no write; with
// --dry-run nothing is written either; otherwise only the bytes that differ from what the device
// holds are written, each confirmed by its echo, and read back and compared.
//
// Exit statuses as for the other one-shot commands: 0 done, 1 the device or a transfer
// failed, 2 a bad key, value or file, or the status text asked of a 128-byte device.
#pragma once

#include "cycle/options.h"
#include "cycle/speeds.h"
#include "image/settings.h"

#include <vector>

// Every setting asked for: those of the settings file (when file is not null), then the
// command line's --set, whose value wins over the file's for the same key. False after the
// complaint. A run on several ports checks them all with it before it starts one.
bool gather_settings(const command_line& cl, const char* file, std::vector<assignment>& given);

// Each on port, opened at the speeds of speeds.
int get_settings(const command_line& cl, const char* port, speed_plan& speeds);
int set_settings(const command_line& cl, const char* port, speed_plan& speeds);

// The keys of the table, one a line, in its order; described, each with its listing
// line and what it takes, in three columns.
void print_keys(bool described);
