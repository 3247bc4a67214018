// The command line. Every mode is one row of the table; a flag that combines with
// every mode is one test in parse_options, and what a flag or a mode does not go with
// is one test after the loop.
#include "cycle/options.h"

#include "console/messages.h"
#include "cycle/speeds.h"
#include "image/settings.h"
#include "link/address.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a word takes after it: nothing, a FILE, an optional KEY of the table of
// settings, or a KEY=VALUE.
enum class takes { nothing, file, key, setting };

struct option_word {
  const char* name;
  run_mode mode;
  takes value;
};

constexpr option_word words[] = {
    {"-h", run_mode::help, takes::nothing},
    {"--help", run_mode::help, takes::nothing},
    {"--version", run_mode::version, takes::nothing},
    {"--save", run_mode::save, takes::file},
    {"--restore", run_mode::restore, takes::file},
    {"--compare", run_mode::compare, takes::file},
    {"--show", run_mode::show, takes::file},
    {"--list", run_mode::list, takes::nothing},
    {"--get", run_mode::get, takes::key},
    {"--set", run_mode::set, takes::setting},
    {"--apply", run_mode::set, takes::file},
    {"--list-keys", run_mode::list_keys, takes::nothing},
};

// Reports a usage error: the problem on a line of its own, then where to look.
template <class... Args> int refuse(const char* format, Args... args) {
  usage_error(format, args...);
  return 2;
}

// Whether arg is name, or name followed by "=" and a value (then in *value).
bool is_word(const char* arg, const char* name, bool with_value, const char** value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  if (arg[n] == '\0') {
    *value = nullptr;
    return true;
  }
  if (arg[n] == '=' && with_value) {
    *value = arg + n + 1;
    return true;
  }
  return false;
}

// The row for arg, which may carry its value after "="; nullptr when none fits.
const option_word* find_word(const char* arg, const char** value) {
  for (const option_word& w : words)
    if (is_word(arg, w.name, w.value != takes::nothing, value)) return &w;
  return nullptr;
}

// Words of the mode chosen that add to it rather than repeat it: -h after --help,
// any number of --set, and one --apply among them.
bool adds_to(const option_word& chosen, const option_word& w, const command_line& cl) {
  if (chosen.mode != w.mode) return false;
  if (w.value == takes::nothing || w.value == takes::setting) return true;
  return w.value == takes::file && chosen.value == takes::setting && cl.file == nullptr;
}

// A FILE forgotten before the next option would take that option's name; "./" names
// such a file without doubt. False after the refusal.
bool is_file_name(const char* option, const char* value) {
  if (value[0] != '-') return true;
  refuse("option '%s' needs a FILE, not '%s' (a file of that name is written './%s')", option,
         value, value);
  return false;
}

const char* needed(takes value) {
  return value == takes::setting ? "KEY=VALUE" : "a FILE";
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

// Whether operand reads WORD=VALUE: a setting given after --set, not a port's path.
bool is_assignment(const char* operand) {
  const char* eq = std::strchr(operand, '=');
  return eq != nullptr && std::find(operand, eq, '/') == eq;
}

bool is_path(const char* operand) {
  return std::strchr(operand, '/') != nullptr || std::strchr(operand, '\\') != nullptr;
}

// COM1, com12: a Windows port's name, which holds no "/".
bool is_com_name(const char* operand) {
  if (std::strlen(operand) < 4 || (operand[0] | 0x20) != 'c' || (operand[1] | 0x20) != 'o' ||
      (operand[2] | 0x20) != 'm')
    return false;
  return std::all_of(operand + 3, operand + std::strlen(operand),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// --jobs N: a number from 1 on; 0 when value is none.
int jobs_named(const char* value) {
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  return value[0] >= '1' && value[0] <= '9' && *end == '\0' && n <= 1000 ? static_cast<int>(n) : 0;
}

// An operand, and whether it came after "--": then it can only be the port.
struct operand {
  const char* text;
  bool after_dashes;
};

// Sorts the operands of --get into its KEYs and PORT: every operand that names a
// setting is a KEY. Of the others, PORT is the first path (a name with "/", or any
// operand after "--"), or else the last one; another one that is no path is neither KEY
// nor PORT, a KEY misspelt ("--get cal PORT"). With --in (from_file) there is no PORT.
// 0, or 2 after the refusal.
int sort_get_operands(const std::vector<operand>& operands, bool from_file, command_line& cl) {
  std::vector<operand> others;
  for (const operand& o : operands) {
    if (!o.after_dashes && find_setting(o.text) != nullptr)
      cl.keys.push_back(o.text);
    else
      others.push_back(o);
  }
  const auto port_like = [](const operand& o) {
    return o.after_dashes || is_path(o.text) || is_com_name(o.text);
  };
  if (others.empty()) return 0;
  if (from_file && port_like(others.front()))
    return refuse("--get --in reads FILE alone and takes no PORT ('%s')", others.front().text);
  if (!from_file) {
    for (const operand& o : others)
      if (port_like(o)) cl.ports.push_back(o.text);
    if (cl.ports.empty()) cl.ports.push_back(others.back().text);
    cl.port = cl.ports.front();
  }
  for (const operand& o : others)
    if (o.text != cl.port && !port_like(o)) return refuse("%s", no_such_key(o.text).c_str());
  return 0;
}

// Whether port is a device path or a well-formed rfc2217:// or socket:// form; false
// after the refusal.
bool is_port_form(const char* port) {
  network_address a;
  std::string why;
  if (read_address(port, a, &why)) return true;
  refuse("PORT '%s': %s", port, why.c_str());
  return false;
}

} // namespace

bool is_csv_name(const char* file) {
  const size_t n = file != nullptr ? std::strlen(file) : 0;
  if (n < 4) return false;
  const char* end = file + n - 4;
  return end[0] == '.' && (end[1] | 0x20) == 'c' && (end[2] | 0x20) == 's' &&
         (end[3] | 0x20) == 'v';
}

void print_synopsis(FILE* to) {
  std::fputs("Usage: pinfinch [--trace] [--speed BAUD] [PORT]\n"
             "       pinfinch [OPTION]... --save|--restore|--compare FILE PORT\n"
             "       pinfinch [OPTION]... --get [KEY]... PORT\n"
             "       pinfinch [OPTION]... [--apply FILE] [--set KEY=VALUE [KEY=VALUE]...]... PORT\n"
             "       pinfinch [OPTION]... --apply FLEET.csv | --apply FILE --each FLEET.csv\n"
             "       pinfinch [OPTION]... --get --csv [KEY]... PORT...\n"
             "       pinfinch --get [KEY]... --in FILE\n"
             "       pinfinch --show FILE\n"
             "       pinfinch --list | --list-keys [--long]\n"
             "       pinfinch -h | --help | --version\n",
             to);
}

int parse_options(int argc, char** argv, command_line& cl) {
  cl = command_line{};
  bool options_ended = false;
  const option_word* chosen = nullptr;
  const char* in = nullptr; // --in FILE
  std::vector<operand> operands;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool is_option = !options_ended && arg[0] == '-' && arg[1] != '\0';
    if (!is_option) {
      operands.push_back({arg, options_ended});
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
    if (std::strcmp(arg, "--quiet") == 0) {
      cl.quiet = true;
      continue;
    }
    if (std::strcmp(arg, "--dry-run") == 0) {
      cl.dry_run = true;
      continue;
    }
    if (std::strcmp(arg, "--long") == 0) {
      cl.long_keys = true;
      continue;
    }
    if (std::strcmp(arg, "--csv") == 0) {
      cl.csv = true;
      continue;
    }
    const char* value = nullptr;
    if (is_word(arg, "--jobs", true, &value)) {
      if (value == nullptr && i + 1 < argc) value = argv[++i];
      if (value == nullptr || jobs_named(value) == 0)
        return refuse("option '--jobs' takes a number of ports from 1 on, not '%s'",
                      value != nullptr ? value : "");
      cl.jobs = jobs_named(value);
      continue;
    }
    if (is_word(arg, "--each", true, &value)) {
      if (value == nullptr && i + 1 < argc) value = argv[++i];
      if (value == nullptr || value[0] == '\0') return refuse("option '%s' needs a FILE", "--each");
      if (!is_file_name("--each", value)) return 2;
      if (cl.each != nullptr) return refuse("'%s' given twice", "--each");
      cl.each = value;
      continue;
    }
    if (std::strncmp(arg, "--speed", 7) == 0 && (arg[7] == '\0' || arg[7] == '=')) {
      const char* value = arg[7] == '=' ? arg + 8 : i + 1 < argc ? argv[++i] : nullptr;
      if (value == nullptr) return refuse("option '%s' needs 4800 or 9600", "--speed");
      const int speed = speed_named(value);
      if (speed == 0) return refuse("option '--speed' takes 4800 or 9600, not '%s'", value);
      if (cl.speed != 0 && cl.speed != speed)
        return refuse("'--speed %d' after '--speed %d': one speed at a time", speed, cl.speed);
      cl.speed = speed;
      continue;
    }
    if (is_word(arg, "--in", true, &value)) {
      if (value == nullptr && i + 1 < argc) value = argv[++i];
      if (value == nullptr || value[0] == '\0') return refuse("option '%s' needs a FILE", "--in");
      if (!is_file_name("--in", value)) return 2;
      if (in != nullptr) return refuse("'%s' given twice", "--in");
      in = value;
      continue;
    }
    const option_word* w = find_word(arg, &value);
    if (w == nullptr) return refuse("unknown option '%s'", arg);
    // --get's KEYs are among the operands; only "--get=KEY" gives one here.
    if (w->value == takes::key && value != nullptr && find_setting(value) == nullptr)
      return refuse("%s", no_such_key(value).c_str());
    const bool needs_value = w->value == takes::file || w->value == takes::setting;
    if (needs_value && value == nullptr && i + 1 < argc) value = argv[++i];
    if (needs_value && (value == nullptr || value[0] == '\0'))
      return refuse("option '%s' needs %s", w->name, needed(w->value));
    if (w->value == takes::file && !is_file_name(w->name, value)) return 2;
    if (chosen != nullptr && !adds_to(*chosen, *w, cl))
      return refuse("'%s' after '%s': one mode at a time", w->name, chosen->name);
    if (chosen == nullptr || w->value != takes::setting) chosen = w;
    cl.mode = w->mode;
    if (w->value == takes::file) cl.file = value;
    if (w->value == takes::key && value != nullptr) cl.keys.push_back(value);
    if (w->value == takes::setting) cl.sets.push_back(value);
  }
  if (cl.mode == run_mode::get) {
    if (sort_get_operands(operands, in != nullptr, cl) != 0) return 2;
  } else {
    // With --set (or --apply) every KEY=VALUE is one more setting; the first other
    // operand is the port, and any later ones are ignored, as they always were. After
    // "--" an operand is the port whatever it reads.
    for (const operand& o : operands) {
      if (cl.mode == run_mode::set && !o.after_dashes && is_assignment(o.text))
        cl.sets.push_back(o.text);
      else
        cl.ports.push_back(o.text);
    }
    if (!cl.ports.empty()) cl.port = cl.ports.front();
  }
  // A table of devices names the ports itself.
  const char* table = cl.each != nullptr                                 ? cl.each
                      : cl.mode == run_mode::set && is_csv_name(cl.file) ? cl.file
                                                                         : nullptr;
  if (cl.each != nullptr && (cl.mode != run_mode::set || cl.file == nullptr))
    return refuse("%s goes with --apply FILE", "--each");
  if (cl.each != nullptr && is_csv_name(cl.file))
    return refuse("--each goes with a settings file, not the table '%s'", cl.file);
  if (table != nullptr && cl.port != nullptr)
    return refuse("%s names its ports: no PORT beside it ('%s')", table, cl.port);
  // They send to the device without asking first: a default port could be anything,
  // the system console included. --get --in reads a file alone.
  const bool one_shot = cl.mode == run_mode::save || cl.mode == run_mode::restore ||
                        cl.mode == run_mode::compare || cl.mode == run_mode::set ||
                        (cl.mode == run_mode::get && in == nullptr);
  if (one_shot && cl.port == nullptr && table == nullptr)
    return refuse("%s needs PORT: the one-shot commands have no default port", chosen->name);
  if (cl.port != nullptr && !is_port_form(cl.port)) return 2;
  if (cl.mode == run_mode::show && cl.port != nullptr)
    return refuse("--show reads FILE alone and takes no PORT ('%s')", cl.port);
  if (cl.mode == run_mode::list && cl.port != nullptr)
    return refuse("--list takes no PORT ('%s')", cl.port);
  if (cl.mode == run_mode::list_keys && cl.port != nullptr)
    return refuse("--list-keys takes no PORT ('%s')", cl.port);
  // --get's operands were sorted knowing of --in: it has no PORT then.
  if (in != nullptr && cl.mode != run_mode::get) return refuse("%s goes with --get", "--in");
  if (in != nullptr) cl.file = in;
  if (cl.dry_run && cl.mode != run_mode::set && cl.mode != run_mode::restore)
    return refuse("%s goes with --set, --apply and --restore", "--dry-run");
  if (cl.csv && (cl.mode != run_mode::get || in != nullptr))
    return refuse("%s goes with --get and a device", "--csv");
  if (cl.jobs != 0 && !one_shot) return refuse("%s goes with the one-shot commands", "--jobs");
  if (cl.long_keys && cl.mode != run_mode::list_keys)
    return refuse("%s goes with --list-keys", "--long");
  if (cl.quiet && cl.mode == run_mode::interactive)
    return refuse("%s goes with the one-shot commands", "--quiet");
  return 0;
}
