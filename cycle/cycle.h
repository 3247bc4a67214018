// Cycle control: the endless sequence of cycles and the command loop inside one.
//
// A cycle prints the banner, opens the port, waits for Enter, makes up to eleven
// handshake attempts (reopening the port at the other speed after each failure),
// reads the image and runs the command loop. Every way a cycle ends leaves the
// device in normal mode when a port is open and closes the port: the connection's
// port gives itself back when the cycle's scope ends; main starts the next cycle a
// second later.
#pragma once

#include "console/screens.h"
#include "cycle/session.h"
#include "cycle/speeds.h"

#include <vector>

// One cycle on the port at path, its openings at the speeds of speeds. 1 when the
// cycle ends; 0 when standard input ended at a prompt of the command loop or the
// user quit, after which the program stops.
int run_cycle(const char* path, speed_plan& speeds);

// The command loop on the connection, after the image has been read. 1 after a
// failed transfer has been reported, and after a refused value when standard input is
// not a terminal (a script); 0 at the end of standard input and at the command q.
int run_commands(connection& c);

// The menu's commands that are no setting, as the help screen shows them.
std::vector<help_line> menu_commands();
