// The settings by name from the command line: --get, --set and --apply, and
// --list-keys. Every key and value goes through the table of settings
// (image/settings.h); the device is reached, and written, as the other one-shot
// commands reach and write it (cycle/oneshot.h).
//
// --get prints every setting as a "key = value" line in the table's order, or with a
// KEY that value alone; from the device or, with --in, from an image file. Nothing is
// written.
//
// --set and --apply check every KEY and VALUE (the file's first, then the command
// line's, whose values win) before the port is opened; then the device is read, and
// read again, which must agree, as before a restore. The settings are applied to one
// image, and one line for each setting whose value changes says its old and new
// value. When none changes, "Nothing to change" and no write; with --dry-run nothing
// is written either; otherwise the write-back, read-back and comparison of --restore
// follow.
//
// Exit statuses as for the other one-shot commands: 0 done, 1 the device or a transfer
// failed, 2 a bad key, value or file, or the status text asked of a 128-byte device.
#pragma once

#include "cycle/options.h"
#include "cycle/speeds.h"

// Each on port, opened at the speeds of speeds.
int get_settings(const command_line& cl, const char* port, speed_plan& speeds);
int set_settings(const command_line& cl, const char* port, speed_plan& speeds);

// The keys of the table, one a line, in its order; described, each with its listing
// line and what it takes, in three columns.
void print_keys(bool described);
