// The command line: what the program is to do, on which port, with which file.
//
//   pinfinch [--trace] [--speed BAUD] [PORT]
//   pinfinch [OPTION]... --save|--restore|--compare FILE PORT
//   pinfinch [OPTION]... --get [KEY]... PORT
//   pinfinch [OPTION]... [--apply FILE] [--set KEY=VALUE [KEY=VALUE]...]... PORT
//   pinfinch [OPTION]... --apply FLEET.csv | --apply FILE --each FLEET.csv [--set ...]...
//   pinfinch [OPTION]... --get --csv [KEY]... PORT...
//   pinfinch --get [KEY]... --in FILE
//   pinfinch --show FILE
//   pinfinch --list | --list-keys [--long]
//   pinfinch -h | --help | --version
//
// Options may stand before or after PORT; "--" ends them, so that a port path that
// begins with "-" can still be given. A value is the next argument or follows "=",
// as in "--save=FILE"; a FILE whose name begins with "-" is given as "./-NAME", so
// that a FILE forgotten before the next option is a usage error. At most one mode;
// --set may be given any number of times, with or without one --apply, and with them
// every operand that reads KEY=VALUE (no "/" before its "=") is one more setting. With
// --get every operand that is a setting's key is a KEY; of the others PORT is the first
// path (a name with "/") or else the last, and any other word is refused as no
// setting, so that a KEY misspelt is not taken for the port. Otherwise the first
// operand is PORT and any later ones are ignored. The one-shot commands (save, restore, compare,
// get, set) need PORT, but for --get with --in. --trace goes with any mode, and so does
// --speed 4800|9600 (its value given as a FILE's is): the one speed that every opening
// of the port then takes. The OPTIONs of a one-shot command are these two, --quiet,
// and --dry-run with --set, --apply and --restore; --in goes with --get, and
// --long with --list-keys. What a --set
// says is checked by the command, before the port is opened.
//
// Every one-shot command takes several ports (cycle/fleet.h): with --get every operand
// that is a path (or a COM port's name, or after "--") is one more PORT, and with the
// others every operand that is no setting is one. --jobs N (with several ports) bounds
// how many run at once; --csv goes with --get; an --apply FILE whose name ends in .csv,
// and --each, take their ports from the file and refuse any on the command line.
#pragma once

#include <cstdio>
#include <vector>

// What the program does. interactive is the endless run of cycles; set is --set and
// --apply, alone or together.
enum class run_mode {
  interactive,
  help,
  version,
  save,
  restore,
  compare,
  show,
  list,
  get,
  set,
  list_keys
};

struct command_line {
  run_mode mode = run_mode::interactive;
  const char* file = nullptr;     // the FILE of save, restore, compare, show and apply, and
                                  // get's --in FILE
  const char* port = nullptr;     // the PORT operand; nullptr when not given
  std::vector<const char*> ports; // every PORT, in order (port is the first)
  int jobs = 0;                   // --jobs: ports run at once; 0 for all of them
  bool csv = false;               // --csv: --get prints a table of devices
  const char* each = nullptr;     // --each FLEET.csv: --apply FILE with each row on top
  std::vector<const char*> keys;  // get's KEYs, in order; none for every setting
  std::vector<const char*> sets;  // the KEY=VALUE of each --set, then those of the operands
  bool trace = false;             // --trace: every byte on the line described on standard error
  int speed = 0;                  // --speed: the only speed tried; 0: 4800 and 9600 in turn
  bool quiet = false;             // --quiet: no handshake or progress lines
  bool dry_run = false;           // --dry-run: everything but the write
  bool long_keys = false;         // --long: --list-keys describes each key
};

// Parses argv into cl. 0 when the command line is good; 2 (the usage-error exit
// status) after a line naming the problem and a line pointing to --help have gone to
// standard error.
int parse_options(int argc, char** argv, command_line& cl);

// Whether file names a table of devices (FLEET.csv): its name ends in .csv.
bool is_csv_name(const char* file);

// The synopsis lines, as --help begins.
void print_synopsis(FILE* to);
