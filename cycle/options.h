// The command line: what the program is to do, on which port, with which file.
//
//   pinfinch [--trace] [--speed BAUD] [PORT]
//   pinfinch [--trace] [--speed BAUD] --save|--restore|--compare FILE PORT
//   pinfinch --show FILE
//   pinfinch --list
//   pinfinch -h | --help | --version
//
// Options may stand before or after PORT; "--" ends them, so that a port path that
// begins with "-" can still be given. A value is the next argument or follows "=",
// as in "--save=FILE"; a FILE whose name begins with "-" is given as "./-NAME", so
// that a FILE forgotten before the next option is a usage error. At most one mode.
// The first operand is PORT and any later ones are ignored. The one-shot commands
// (save, restore, compare) need PORT. --trace goes with any mode, and so does
// --speed 4800|9600 (its value given as a FILE's is): the one speed that every opening
// of the port then takes.
#pragma once

#include <cstdio>

// What the program does. interactive is the endless run of cycles.
enum class run_mode { interactive, help, version, save, restore, compare, show, list };

struct command_line {
  run_mode mode = run_mode::interactive;
  const char* file = nullptr; // the FILE of save, restore, compare and show
  const char* port = nullptr; // the PORT operand; nullptr when not given
  bool trace = false;         // --trace: every byte on the line described on standard error
  int speed = 0;              // --speed: the only speed tried; 0: 4800 and 9600 in turn
};

// Parses argv into cl. 0 when the command line is good; 2 (the usage-error exit
// status) after a line naming the problem and the usage have gone to standard error.
int parse_options(int argc, char** argv, command_line& cl);

// The synopsis lines, as --help begins and a usage error ends.
void print_synopsis(FILE* to);
