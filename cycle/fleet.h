// One-shot commands on several ports at once.
//
// Each port is a run of its own: the program starts itself once for each port (a child,
// system/process.h), with the command line of a run on that port alone, so that every
// port's run is exactly a run on one port and shares nothing with the others but the
// console. At most --jobs children run at once (all of them without it), in the order
// the ports were given. Children are told apart from a run of the user's by an
// environment variable (cycle/member.h), through which each hands back what it found
// (the device's identity and call sign, the bytes written) on a record line of its
// standard error.
//
// Every line a child prints goes out on the same stream, whole, after its port and ": ";
// the record lines are the parent's alone. With --get --csv the children's values come
// back as one table on standard output instead (store/csv.h): a header row (port, the
// keys, error) and a row per device, in the order of the ports; a device that could not
// be read gets empty values and its reason under error. The last thing on standard
// error is the summary, one row a port (the device found, the result, the time taken),
// and a line that names the failed ports again.
//
// Before any port is opened: a port named twice, or two names of one device (a link
// and its target), a table of devices (--apply FLEET.csv, --each) whose header names no
// setting, whose cell its setting does not take or that names a port twice, and a
// settings file or --set that is wrong, are refused with status 2. With --save,
// --restore and --compare FILE may hold {port} (the port, its "/", "\" and ":" made
// "_") and {call} (the device's call sign, read first by a run of --get call); two
// devices that would have one file are both refused, and a device whose call sign could
// not be read fails alone. --save on several ports needs one of the two.
//
// An interrupt: the children have it from the terminal as the parent does, and each
// ends as a run on one port ends (a write under way is finished and verified); the
// parent starts no port after it, waits for those that run, and ends by it after the
// summary, whose rows say which ports were written and which were not started.
//
// Exit status: 0 when every port succeeded, 1 when any failed or was not started, 2 for
// a usage error (before any port is opened).
#pragma once

#include "cycle/options.h"

// Whether cl is a run on several ports: more than one PORT, or --csv, or a table of
// devices.
bool runs_on_several_ports(const command_line& cl);

// Runs cl's one-shot command on each of its ports. The exit status; the end by an
// interrupt after the summary when one came.
int run_fleet(const command_line& cl);
