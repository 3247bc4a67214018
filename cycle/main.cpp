// pinfinch: reads and changes the configuration of a Pinfinch APRS beacon.
#include "cycle/cycle.h"
#include "cycle/ending.h"
#include "cycle/fleet.h"
#include "cycle/member.h"
#include "cycle/oneshot.h"
#include "cycle/options.h"
#include "cycle/settings_commands.h"

#include "console/messages.h"
#include "console/ports_listing.h"
#include "console/progress.h"
#include "console/streams.h"
#include "link/serial_port.h"
#include "system/error_words.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void print_usage() {
  print_synopsis(stdout);
  std::printf("Read and change the configuration of a Pinfinch APRS beacon on the serial port\n"
              "PORT (default %s). Connect the device, press Enter, then change one\n"
              "setting at a time; every change is written back and verified byte by byte.\n"
              "A value the setting cannot take is refused and nothing is written (from a\n"
              "script, the program then ends with status 1); a text cut at its limit says so.\n"
              "The program starts over a second after the device is lost; the key q ends it,\n"
              "and so do the end of standard input and an interrupt (Ctrl-C). See pinfinch(1).\n"
              "\n"
              "  --save FILE       read the device's whole EEPROM into FILE and exit\n"
              "  --restore FILE    write FILE onto the device (keeping its bytes 0 to 6): only\n"
              "                    the bytes it does not hold yet; read it back, compare, exit\n"
              "  --compare FILE    print each setting that differs between the device and\n"
              "                    FILE; status 0 the same, 1 different, 2 could not compare\n"
              "  --show FILE       print the settings in FILE, with no device, and exit\n"
              "  --get [KEY]...    print every setting as \"key = value\", or the value of each\n"
              "                    KEY named, one a line\n"
              "  --in FILE         with --get: read the settings from FILE, with no device\n"
              "  --set KEY=VALUE   change settings by name: the KEY=VALUE after it, and every\n"
              "                    further one before PORT; may be given more than once\n"
              "  --apply FILE      change the settings FILE names, in the form --get prints\n"
              "                    (--set wins over FILE); only what differs is written\n"
              "  --csv             with --get: a table of devices, a row each\n"
              "  --each FILE       with --apply: each row of the table FILE on top\n"
              "  --jobs N          at most N ports at once (default: all)\n"
              "  --dry-run         with --set, --apply or --restore: show what would change,\n"
              "                    write nothing, and say so\n"
              "  --quiet           no handshake or progress lines (one-shot commands)\n"
              "  --list            list the machine's serial ports and exit\n"
              "  --list-keys       list the setting keys, one a line, and exit\n"
              "  --long            with --list-keys: each key with its listing line and\n"
              "                    the values it takes\n"
              "  --speed 4800|9600  wake the device at this speed (BAUD) alone, at every\n"
              "                    attempt; without it, at 4800 and 9600 baud in turn\n"
              "  --trace           describe every byte sent and received on standard error\n"
              "  -h, --help        show this help and exit\n"
              "  --version         show the version and exit\n"
              "\n"
              "PORT may also be a serial port served over the network: rfc2217://HOST:PORT\n"
              "(RFC 2217, as ser2net serves it: the program sets the speed there) or\n"
              "socket://HOST:PORT (raw TCP: the line keeps its speed, 4800 baud unless\n"
              "--speed names the device's); HOST is a name, an IPv4 address or [IPv6].\n"
              "\n"
              "OPTION is --trace, --speed, --quiet, or --dry-run. The one-shot commands\n"
              "(--save, --restore, --compare, --get, --set, --apply) need PORT (--get --in\n"
              "takes none), or several at once (FILE may hold {port} and {call}). They\n"
              "print their result on standard output, the handshake and progress lines on\n"
              "standard error. FILE is Intel HEX when its name ends in .hex or .eep, else\n"
              "the raw 128 or 256 bytes; the FILE of --apply is text; a name that begins\n"
              "with - is written ./-NAME.\n"
              "Exit status: 0 done (on every port), 1 the device or a transfer failed\n"
              "(--compare: the two differ), 2 a usage error or a bad file, key or value,\n"
              "and nothing written.\n"
              "Standard output that cannot be written is a failure too: status 1\n"
              "(--compare: 2), or the end by SIGPIPE when its reader has gone.\n",
              default_port);
}

// Returns status once standard output has taken everything; a failed write to it ends
// the program as it ends a cycle: by SIGPIPE after a closed pipe, else with status 1.
int after_output(int status) {
  if (output_failed()) end_program();
  return status;
}

// Where --list looks for dev/ and sys/: "/", or for tests a folder made to look like
// it, named by PINFINCH_LIST_ROOT.
const char* ports_root() {
  const char* r = std::getenv("PINFINCH_LIST_ROOT");
  return r != nullptr && *r != '\0' ? r : "/";
}

} // namespace

int main(int argc, char** argv) {
  // A closed standard stream is opened on /dev/null first: the port would otherwise
  // be given its descriptor, and console text would go over the line as requests.
  if (!prepare_streams()) {
    complain("/dev/null", error_text(errno));
    return 1;
  }
  argv = arguments_in_utf8(argc, argv);
  command_line cl;
  if (parse_options(argc, argv, cl) != 0) return 2;
  const char* port = cl.port != nullptr ? cl.port : default_port;
  if (cl.trace) start_wire_trace(flush_output);
  // The trace tells the same story line by line; a display over it would garble both.
  if (!cl.trace && !cl.quiet && error_is_terminal()) transfer_progress = show_progress;
  if (!cl.trace && !cl.quiet && member_wants("progress")) transfer_progress = member_progress;
  // A one-shot command's standard output holds only its result.
  if (cl.mode != run_mode::interactive)
    send_progress_to(cl.quiet ? progress_stream::none : progress_stream::error);
  switch (cl.mode) {
  case run_mode::help: print_usage(); return after_output(0);
  case run_mode::version: std::puts("pinfinch " PINFINCH_VERSION); return after_output(0);
  case run_mode::list: return after_output(print_ports(find_ports(ports_root())));
  case run_mode::list_keys: print_keys(cl.long_keys); return after_output(0);
  default: break;
  }
  install_endings();
  // --speed's one speed, or the alternation, which goes on from one cycle to the next.
  speed_plan speeds(cl.speed);
  if (cl.mode != run_mode::interactive && runs_on_several_ports(cl)) return run_fleet(cl);
  if (cl.mode != run_mode::interactive) {
    const int r = run_oneshot(cl, port, speeds);
    tell_member_result();
    // The port is closed by now. --compare's 1 says that the two differ: output lost
    // is trouble, as a file it could not read.
    if (must_end()) {
      tell_interrupt();
      end_program(cl.mode == run_mode::compare ? 2 : 1);
    }
    return r;
  }
  for (;;) {
    const int r = run_cycle(port, speeds);
    if (!must_end()) {
      if (r == 0) return 0;
      // A script cannot see that a cycle failed: the next cycle would take its next
      // line as the answer to the connect prompt, and every later line one step off.
      if (!input_is_terminal()) return 1;
      sleep_between_cycles();
      if (!must_end()) continue;
    }
    // In a cycle or in the pause after one: the port is closed by now.
    tell_interrupt();
    end_program();
  }
}
