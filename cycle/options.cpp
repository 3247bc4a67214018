// The command line. Every mode is one row of the table; a flag that combines with
// every mode is one test in parse_options.
#include "cycle/options.h"

#include "console/messages.h"
#include "cycle/speeds.h"

#include <cstdio>
#include <cstring>

namespace {

struct option_word {
  const char* name;
  run_mode mode;
  bool takes_file;
};

constexpr option_word words[] = {
    {"-h", run_mode::help, false},           {"--help", run_mode::help, false},
    {"--version", run_mode::version, false}, {"--save", run_mode::save, true},
    {"--restore", run_mode::restore, true},  {"--compare", run_mode::compare, true},
    {"--show", run_mode::show, true},        {"--list", run_mode::list, false},
};

// Reports a usage error: the problem on a line of its own, then the synopsis.
template <class... Args> int refuse(const char* format, Args... args) {
  usage_error(format, args...);
  print_synopsis(stderr);
  return 2;
}

// The row for arg, which may carry its value after "="; nullptr when none fits.
const option_word* find_word(const char* arg, const char** value) {
  for (const option_word& w : words) {
    const size_t n = std::strlen(w.name);
    if (std::strncmp(arg, w.name, n) != 0) continue;
    if (arg[n] == '\0') {
      *value = nullptr;
      return &w;
    }
    if (arg[n] == '=' && w.takes_file) {
      *value = arg + n + 1;
      return &w;
    }
  }
  return nullptr;
}

// The speed of line_speeds that value names; 0 when it names none.
int speed_named(const char* value) {
  for (const int speed : line_speeds) {
    char name[8];
    std::snprintf(name, sizeof name, "%d", speed);
    if (std::strcmp(value, name) == 0) return speed;
  }
  return 0;
}

} // namespace

void print_synopsis(FILE* to) {
  std::fputs("Usage: pinfinch [--trace] [--speed BAUD] [PORT]\n"
             "       pinfinch [--trace] [--speed BAUD] --save|--restore|--compare FILE PORT\n"
             "       pinfinch --show FILE\n"
             "       pinfinch --list\n"
             "       pinfinch -h | --help | --version\n",
             to);
}

int parse_options(int argc, char** argv, command_line& cl) {
  cl = command_line{};
  bool options_ended = false;
  const option_word* chosen = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool is_option = !options_ended && arg[0] == '-' && arg[1] != '\0';
    if (!is_option) {
      // The first operand is the port; later ones are ignored, as they always were.
      if (cl.port == nullptr) cl.port = arg;
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_ended = true;
      continue;
    }
    if (std::strcmp(arg, "--trace") == 0) {
      cl.trace = true;
      continue;
    }
    if (std::strncmp(arg, "--speed", 7) == 0 && (arg[7] == '\0' || arg[7] == '=')) {
      const char* value = arg[7] == '=' ? arg + 8 : i + 1 < argc ? argv[++i] : nullptr;
      if (value == nullptr) return refuse("option '--speed' needs 4800 or 9600");
      const int speed = speed_named(value);
      if (speed == 0) return refuse("option '--speed' takes 4800 or 9600, not '%s'", value);
      if (cl.speed != 0 && cl.speed != speed)
        return refuse("'--speed %d' after '--speed %d': one speed at a time", speed, cl.speed);
      cl.speed = speed;
      continue;
    }
    const char* value = nullptr;
    const option_word* w = find_word(arg, &value);
    if (w == nullptr) return refuse("unknown option '%s'", arg);
    if (w->takes_file && value == nullptr && i + 1 < argc) value = argv[++i];
    if (w->takes_file && (value == nullptr || value[0] == '\0'))
      return refuse("option '%s' needs a FILE", w->name);
    // A FILE forgotten before the next option would take that option's name; "./"
    // names such a file without doubt.
    if (w->takes_file && value[0] == '-')
      return refuse("option '%s' needs a FILE, not '%s' (a file of that name is written './%s')",
                    w->name, value, value);
    if (chosen != nullptr && (chosen->mode != w->mode || w->takes_file))
      return refuse("'%s' after '%s': one mode at a time", w->name, chosen->name);
    chosen = w;
    cl.mode = w->mode;
    cl.file = value;
  }
  // They send to the device without asking first: a default port could be anything,
  // the system console included.
  const bool one_shot =
      cl.mode == run_mode::save || cl.mode == run_mode::restore || cl.mode == run_mode::compare;
  if (one_shot && cl.port == nullptr)
    return refuse("%s needs PORT: the one-shot commands have no default port", chosen->name);
  if (cl.mode == run_mode::show && cl.port != nullptr)
    return refuse("--show reads FILE alone and takes no PORT ('%s')", cl.port);
  if (cl.mode == run_mode::list && cl.port != nullptr)
    return refuse("--list takes no PORT ('%s')", cl.port);
  return 0;
}
