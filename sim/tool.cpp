// pinfinch-sim: a simulated Pinfinch on a pseudo-terminal, for trying pinfinch
// without hardware. Prints the slave's path, logs what the device does on standard
// error, and serves until SIGINT, SIGTERM, SIGHUP or SIGQUIT.
#include "sim/sim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// Turns the command line into one sim::options, builds a sim::device from it, prints the device's
// path and then waits in sigwait for a stop signal. parse checks each option on its own and ends
// the process itself for help, the version or a bad option, so main goes on only with values in
// range. The device lives inside main's try block, and leaving that block destroys it before the
// process ends. Standard output carries the path, help or version; complaints go to standard
// error.
const char usage[] =
    "Usage: pinfinch-sim [OPTION]...\n"
    "Plays a Pinfinch APRS beacon on a pseudo-terminal, so that pinfinch can be tried\n"
    "without hardware. Prints the pseudo-terminal's path on standard output, logs what\n"
    "the device does on standard error, and serves until interrupted (Ctrl-C).\n"
    "Give the path (or the --link path) to pinfinch as its port.\n"
    "\n"
    "The device:\n"
    "  --size 128|256       EEPROM size in bytes (default: the --file's, else 256; a\n"
    "                       128-byte device has no status text and answers with the\n"
    "                       four-byte identification)\n"
    "  --speed 4800|9600|any  the only speed the device hears; bytes sent at another\n"
    "                       speed are ignored, as garbage on a real line (default 4800)\n"
    "  --sw-version N       software version in the identification, 0..255 (default 5)\n"
    "  --memver N           memory-layout version in the identification, 0..255\n"
    "                       (default 4, the only one pinfinch handles)\n"
    "  --reply-top N        always send the five-byte identification, ending in N\n"
    "                       (the highest EEPROM address), 0..255\n"
    "  --file PATH          keep the EEPROM in PATH, an image file as pinfinch --save\n"
    "                       writes it: Intel HEX when PATH ends in .hex or .eep, else the\n"
    "                       raw 128 or 256 bytes. Loaded at start (with --size, it must\n"
    "                       hold that many bytes), created from the sample configuration\n"
    "                       when missing (a line on standard error says so), saved in\n"
    "                       its format after every write; without it the sample\n"
    "                       configuration is used and changes end with the process\n"
    "  --link PATH          make PATH a symbolic link to the pseudo-terminal (an old link\n"
    "                       there is replaced); it is removed at a hang-up and at exit\n"
    "  --line-time          every byte takes ten bit times at the port's speed, in both\n"
    "                       directions, so transfers take as long as on a real cable\n"
    "  --latency MS         hand every byte the device sends to the port MS ms (0..1000)\n"
    "                       after it was due, as a USB serial adapter's latency timer\n"
    "                       does (16 ms by default on common adapters, 1 ms in low-\n"
    "                       latency mode); with --line-time, on top of the line time\n"
    "\n"
    "Faults, to see how pinfinch copes:\n"
    "  --silent             never answer anything\n"
    "  --wrong-magic        identification starts \"PX\" instead of \"PF\"\n"
    "  --short-reply N      send only the first N (1..3) identification bytes\n"
    "  --split              send the five-byte identification as 4 bytes, then 1\n"
    "  --split-gap MS       milliseconds between the two parts of --split (default 5)\n"
    "  --bad-echo-at ADDR   the echo of a write to ADDR (0..255) has every bit inverted\n"
    "                       (the byte is stored all the same)\n"
    "  --mute-after N       answer no read or write request after the first N\n"
    "  --hangup-after N     after N requests close the pseudo-terminal, as a cable\n"
    "                       pulled out: its path disappears\n"
    "  --answer-from K      ignore the first K-1 wake-ups, answer the K-th and later\n"
    "  --ident-tail zero|crlf  send a zero byte, or CR LF, after the identification\n"
    "  --answer-twice-at ADDR[,MS]  send the answer to a read or write of ADDR (0..255)\n"
    "                       twice, the second copy MS (0..1000) ms after the first\n"
    "                       (default at once), still on its way when the next exchange\n"
    "                       begins\n"
    "  --flip-once ADDR     answer the first read of ADDR (0..255) with every bit of the\n"
    "                       byte inverted, as a byte misread once; later reads and every\n"
    "                       write's echo are true\n"
    "\n"
    "Other:\n"
    "  --quiet              log nothing but failures and a --file created\n"
    "  --help               show this help and exit\n"
    "  --version            show the version of pinfinch-sim and exit\n"
    "\n"
    "Exit status: 0 when stopped by a signal, 1 when the device cannot start (for\n"
    "example a --file whose folder cannot be written), 2 for bad options.\n";

// Being noreturn, it lets value and number go on as if their checks had passed, with no error
// result for callers to test. No device exists yet while parse runs, so exit skips no clean-up of
// one.
[[noreturn]] void bad(const std::string& what) {
  std::fprintf(stderr, "pinfinch-sim: %s\nTry 'pinfinch-sim --help' for more information.\n",
               what.c_str());
  std::exit(2);
}

// Reads base 10 only: "0x10" stops at the x and is refused, while "010" is ten. For --short-reply,
// "4" is read whole but lies outside 1..3 and ends in bad.
int number(const std::string& opt, const std::string& text, int lo, int hi) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise refuse a
  // good number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test: strtol leaves *end at the terminator there, just as after a
  // whole number. A remainder such as the "k" of "5k" fails the second test.
  if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    bad(opt + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
        ", not '" + text + "'");
  return static_cast<int>(v);
}

// Walks the arguments once, left to right, and a repeated --size overwrites the earlier one:
// "--size 128 --size 256" gives 256. Options are not checked against each other here, so
// --split-gap is stored with or without --split.
sim::options parse(int argc, char** argv) {
  sim::options o;
  o.size = 0; // the --file's size, else 256
  o.speed = 4800;
  o.log = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string opt = args[i];
    std::string val;
    bool has_val = false;
    // Only arguments that begin with "--" are split, and at the first '=', so "--file=a=b" gives
    // the path "a=b". has_val tells "--file=" with its empty value from "--file", whose value is
    // the next argument.
    if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      val = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      has_val = true;
    }
    // Call it at most once for an option: without an '=' it moves i onto the argument it takes, so
    // that the loop goes on behind it. That argument is taken whatever it looks like; in
    // "--sw-version -1", number gets "-1" and refuses it by range.
    auto value = [&]() -> std::string {
      if (has_val) return val;
      if (i + 1 >= args.size()) bad(opt + " needs a value");
      return args[++i];
    };
    // Refuses "--quiet=no", which would otherwise switch the option on.
    auto flag = [&] {
      if (has_val) bad(opt + " takes no value");
    };
    if (opt == "--help" || opt == "-h") {
      // Acts as soon as it is reached: options before it have been checked already, later ones are
      // not looked at.
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (opt == "--version") {
      if (has_val)
        bad("--version takes no value; the software version in the identification is "
            "--sw-version");
      std::puts("pinfinch-sim " PINFINCH_VERSION);
      std::exit(0);
    } else if (opt == "--size") {
      std::string v = value();
      if (v != "128" && v != "256") bad("--size takes 128 or 256, not '" + v + "'");
      o.size = v == "128" ? 128 : 256;
    } else if (opt == "--speed") {
      // Any speed is stored as 0. The text is compared before atoi sees it, so atoi gets nothing
      // that it could misread.
      std::string v = value();
      if (v == "any")
        o.speed = 0;
      else if (v == "4800" || v == "9600")
        o.speed = std::atoi(v.c_str());
      else
        bad("--speed takes 4800, 9600 or any, not '" + v + "'");
    } else if (opt == "--sw-version") {
      o.version = number(opt, value(), 0, 255);
    } else if (opt == "--memver") {
      o.memver = number(opt, value(), 0, 255);
    } else if (opt == "--reply-top") {
      o.reply_top = number(opt, value(), 0, 255);
    } else if (opt == "--file") {
      o.file = value();
      if (o.file.empty()) bad("--file needs a path");
    } else if (opt == "--link") {
      o.link = value();
      if (o.link.empty()) bad("--link needs a path");
    } else if (opt == "--line-time") {
      flag();
      o.line_time = true;
    } else if (opt == "--latency") {
      o.latency_ms = number(opt, value(), 0, 1000);
    } else if (opt == "--silent") {
      flag();
      o.fault.silent = true;
    } else if (opt == "--wrong-magic") {
      flag();
      o.fault.wrong_magic = true;
    } else if (opt == "--short-reply") {
      o.fault.short_reply = number(opt, value(), 1, 3);
    } else if (opt == "--split") {
      flag();
      o.fault.split_reply = true;
    } else if (opt == "--split-gap") {
      o.fault.split_gap_ms = number(opt, value(), 0, 10000);
    } else if (opt == "--bad-echo-at") {
      o.fault.bad_echo_at = number(opt, value(), 0, 255);
    } else if (opt == "--mute-after") {
      o.fault.mute_after = number(opt, value(), 0, 1000000);
    } else if (opt == "--hangup-after") {
      o.fault.hangup_after = number(opt, value(), 0, 1000000);
    } else if (opt == "--ident-tail") {
      std::string v = value();
      if (v == "zero")
        o.fault.ident_tail = {0x00};
      else if (v == "crlf")
        o.fault.ident_tail = {0x0D, 0x0A};
      else
        bad("--ident-tail takes zero or crlf, not '" + v + "'");
    } else if (opt == "--answer-twice-at") {
      // ADDR and MS are split at the first comma: "17,250" gives address 17 and a gap of 250.
      // Without a comma, substr takes the whole text and twice_gap_ms stays as it was; "17," is
      // refused, because number takes no empty text.
      const std::string v = value();
      const size_t comma = v.find(',');
      o.fault.answer_twice_at = number(opt, v.substr(0, comma), 0, 255);
      if (comma != std::string::npos)
        o.fault.twice_gap_ms = number(opt + " ADDR,MS", v.substr(comma + 1), 0, 1000);
    } else if (opt == "--flip-once") {
      o.fault.flip_once_at = number(opt, value(), 0, 255);
    } else if (opt == "--answer-from") {
      o.fault.answer_from = number(opt, value(), 1, 1000000);
    } else if (opt == "--quiet") {
      flag();
      o.log = false;
    } else {
      // Prints args[i] rather than opt, so that the message shows the argument as typed, its
      // "=value" included. value has not run on this path, so i still points at it.
      bad("unknown option '" + args[i] + "'");
    }
  }
  return o;
}

} // namespace

int main(int argc, char** argv) {
  sim::options o = parse(argc, argv);

  // Blocked before the device's thread starts, so that it inherits the mask and the
  // signals are taken by sigwait here alone; the device's destructor removes the link.
  sigset_t stop_on;
  sigemptyset(&stop_on);
  sigaddset(&stop_on, SIGINT);
  sigaddset(&stop_on, SIGTERM);
  sigaddset(&stop_on, SIGHUP);
  sigaddset(&stop_on, SIGQUIT);
  // Returns its error number instead of setting errno, hence strerror(e) here but strerror(errno)
  // for signal below.
  if (int e = pthread_sigmask(SIG_BLOCK, &stop_on, nullptr); e != 0) {
    std::fprintf(stderr, "pinfinch-sim: cannot start: pthread_sigmask: %s\n", std::strerror(e));
    return 1;
  }

  // A log read through a pipe that closes must not end the device without its clean-up.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fprintf(stderr, "pinfinch-sim: cannot start: signal: %s\n", std::strerror(errno));
    return 1;
  }

  int sig = 0;
  try {
    sim::device dev(o);
    std::printf("%s\n", dev.slave_path().c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a script waiting
    // for the path would get it only at exit.
    std::fflush(stdout);
    // A stop signal that came while the device was being built is still pending, because it is
    // blocked, and is taken here at once. The error return leaves the try block too, so the device
    // is destroyed either way.
    if (int e = sigwait(&stop_on, &sig); e != 0) {
      std::fprintf(stderr, "pinfinch-sim: sigwait: %s\n", std::strerror(e));
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pinfinch-sim: cannot start: %s\n", e.what());
    return 1;
  }
  // The device's destructor has run by now; sig is declared outside the try block so that it can
  // still be named here.
  if (o.log) std::fprintf(stderr, "pinfinch-sim: stopped by %s\n", strsignal(sig));
  return 0;
}
