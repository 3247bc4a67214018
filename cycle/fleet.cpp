// One-shot commands on several ports at once: a child process for each port.
#include "cycle/fleet.h"

#include "console/messages.h"
#include "console/streams.h"
#include "cycle/ending.h"
#include "cycle/interrupts.h"
#include "cycle/member.h"
#include "cycle/settings_commands.h"
#include "image/settings.h"
#include "store/csv.h"
#include "store/settings_file.h"
#include "store/store.h"
#include "system/clock.h"
#include "system/error_words.h"
#include "system/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A table of devices is a line for each of a few dozen devices; anything this long is
// something else.
constexpr size_t table_max = 1024 * 1024;

// One port of the run and what became of it.
struct member {
  std::string port;
  std::vector<std::string> sets; // its row's KEY="VALUE", for --set
  std::string file;              // --save, --restore, --compare: its own file
  std::string refused;           // why it is not run; empty when it is
  bool started = false;
  child_end end;
  std::string out;        // its standard output, when kept (--csv)
  std::string last_error; // its last line on standard error that is no record
  bool identified = false;
  std::string version, memver, size, call;
  int written = 0;
  bool verified = false;
  monotonic_clock::time_point began, ended;
  // On the board: the last line it said, and how far its transfer is.
  std::string step;
  int done = -1, total = 0;
};

std::mutex console; // one line at a time on the parent's streams, and the board

// On a terminal: a line for each port, drawn over in place below what the ports print on
// standard output, with the last line each said, its transfer's bytes and the time so
// far. Off when standard error is no such terminal, or with --quiet or --trace.
struct board_state {
  bool on = false;
  const std::vector<member>* members = nullptr;
  int drawn = 0; // lines on the screen now
  monotonic_clock::time_point drawn_at;
};
board_state board;

// A line of the board is cut to the width of the narrowest terminal, so that none wraps
// and the count of lines to go back up stays true.
constexpr size_t board_width = 79;

std::string board_line(const member& m) {
  std::string line = m.port + "  ";
  if (!m.refused.empty()) return (line + "not run: " + m.refused).substr(0, board_width);
  if (m.started && m.ended == monotonic_clock::time_point{}) {
    char time[16];
    std::snprintf(time, sizeof time, "%5.1f s  ",
                  std::chrono::duration<double>(monotonic_clock::now() - m.began).count());
    line += time;
  } else {
    line += m.started ? "   done  " : "waiting  ";
  }
  if (m.done >= 0 && m.done < m.total)
    line += std::to_string(m.done) + " of " + std::to_string(m.total) + " bytes  ";
  line += m.step;
  return line.size() > board_width ? line.substr(0, board_width) : line;
}

// Caller holds console.
void wipe_board() {
  if (board.drawn == 0) return;
  std::fprintf(stderr, "\x1b[%dA\x1b[J", board.drawn);
  board.drawn = 0;
}

// Caller holds console. At most twenty times a second unless forced.
void draw_board(bool forced) {
  const auto now = monotonic_clock::now();
  if (!forced && board.drawn > 0 && now - board.drawn_at < std::chrono::milliseconds(50)) return;
  wipe_board();
  for (const member& m : *board.members)
    std::fprintf(stderr, "%s\x1b[K\n", board_line(m).c_str());
  board.drawn = static_cast<int>(board.members->size());
  board.drawn_at = now;
  std::fflush(stderr);
}

void put_line(FILE* to, const std::string& port, const std::string& line) {
  std::lock_guard<std::mutex> hold(console);
  if (board.on) {
    wipe_board();
    std::fflush(stderr);
  }
  std::fprintf(to, "%s: %s\n", port.c_str(), line.c_str());
  std::fflush(to);
  if (board.on) draw_board(true);
}

// A line of a child's standard error that is no record: on the board, its step; else
// passed on after its port.
void said(member& m, const std::string& line) {
  if (!board.on) {
    put_line(stderr, m.port, line);
    return;
  }
  std::lock_guard<std::mutex> hold(console);
  m.step = line;
  draw_board(false);
}

// The value of NAME= in a record's words; empty when it is not there.
std::string field(const std::string& record, const char* name) {
  const std::string key = std::string(" ") + name + "=";
  const size_t at = record.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  // call= is the last field and may hold blanks.
  const size_t to = std::strcmp(name, "call") == 0 ? std::string::npos : record.find(' ', from);
  return record.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void take_record(member& m, const std::string& line) {
  if (line.starts_with("progress ")) {
    std::lock_guard<std::mutex> hold(console);
    std::sscanf(line.c_str(), "progress %d %d", &m.done, &m.total);
    if (board.on) draw_board(m.done < 0 || m.done >= m.total);
    return;
  }
  if (!line.starts_with("result")) return;
  m.identified = line.find(" version=") != std::string::npos;
  m.version = field(line, "version");
  m.memver = field(line, "memver");
  m.size = field(line, "size");
  m.call = field(line, "call");
  m.written = std::atoi(field(line, "written").c_str());
  m.verified = field(line, "verified") == "1";
}

// Reads a pipe to its end, handing on each line without its line end.
template <class F> void read_lines(std::intptr_t pipe, F on_line) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const long n = read_pipe(pipe, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(pending.substr(start, nl - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(pending);
  close_pipe(pipe);
}

// Collects a started child's output until it ends.
void follow(member& m, child_process c, bool keep_out) {
  std::thread out_reader([&m, &c, keep_out] {
    read_lines(c.out, [&](const std::string& l) {
      if (keep_out)
        m.out += l + "\n";
      else
        put_line(stdout, m.port, l);
    });
  });
  read_lines(c.err, [&](const std::string& l) {
    if (!l.empty() && l[0] == record_mark) {
      take_record(m, l.substr(1));
      return;
    }
    m.last_error = l;
    said(m, l);
  });
  out_reader.join();
  const child_end end = wait_process(c);
  std::lock_guard<std::mutex> hold(console);
  m.end = end;
  m.ended = monotonic_clock::now();
  if (board.on) draw_board(true);
}

struct run_settings {
  std::string program;
  int jobs = 0;
  bool keep_out = false;
};

// Runs args_of(m) for every member not refused, at most jobs at once, none begun after
// an interrupt.
template <class F>
void run_members(std::vector<member>& members, const run_settings& rs, F args_of) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::thread> followers;
  const int jobs = rs.jobs > 0 ? rs.jobs : static_cast<int>(members.size());
  for (member& m : members) {
    if (!m.refused.empty()) continue;
    {
      std::unique_lock<std::mutex> hold(mu);
      // The wait looks at the interrupt flag now and then: a signal handler cannot
      // wake a condition variable.
      while (running >= jobs && first_interrupt() == 0)
        cv.wait_for(hold, std::chrono::milliseconds(20));
    }
    if (first_interrupt() != 0) break;
    child_process c;
    {
      std::lock_guard<std::mutex> hold(console);
      m.began = monotonic_clock::now();
      m.started = true;
    }
    if (!start_process(rs.program, args_of(m), c)) {
      std::lock_guard<std::mutex> hold(console);
      m.last_error = std::string("cannot start ") + rs.program + ": " + error_text(errno);
      m.end.status = 1;
      m.ended = m.began;
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(mu);
      ++running;
    }
    followers.emplace_back([&, c, mp = &m] {
      follow(*mp, c, rs.keep_out);
      std::lock_guard<std::mutex> hold(mu);
      --running;
      cv.notify_all();
    });
  }
  // The board's times go on while the ports run, even when none of them says anything.
  {
    std::unique_lock<std::mutex> hold(mu);
    while (running > 0) {
      cv.wait_for(hold, std::chrono::milliseconds(250));
      std::lock_guard<std::mutex> draw(console);
      if (board.on) draw_board(false);
    }
  }
  for (std::thread& t : followers)
    t.join();
}

bool succeeded(const member& m) {
  return m.refused.empty() && m.started && m.end.signal == 0 && m.end.status == 0;
}

// The reason a child gave last, without its "pinfinch: PORT: ".
std::string reason_of(const member& m) {
  std::string r = m.last_error;
  const std::string prefix = "pinfinch: " + m.port + ": ";
  if (r.starts_with(prefix)) r.erase(0, prefix.size());
  if (r.empty()) r = "ended with status " + std::to_string(m.end.status);
  return r;
}

std::string result_of(const member& m, const command_line& cl) {
  if (!m.refused.empty()) return "failed: " + m.refused;
  if (!m.started) return "not started (interrupted)";
  const std::string written = "written " + std::to_string(m.written) + " byte" +
                              (m.written == 1 ? "" : "s") +
                              (m.verified ? ", verified" : ", not verified");
  if (m.end.signal != 0)
    return m.written > 0 ? written + " (interrupted)" : "interrupted: nothing written";
  if (m.end.status != 0) {
    if (cl.mode == run_mode::compare && m.end.status == 1) return "differs from " + m.file;
    return "failed: " + reason_of(m);
  }
  switch (cl.mode) {
  case run_mode::save: return "saved to " + m.file;
  case run_mode::compare: return "holds " + m.file;
  case run_mode::get: return "read";
  default: break;
  }
  if (cl.dry_run) return "dry run: nothing written";
  return m.written > 0 ? written : "nothing to change";
}

std::string device_of(const member& m) {
  if (!m.identified) return "-";
  return "version " + m.version + ", memver " + m.memver + ", " + m.size + " bytes";
}

// The ports of members that pass, after a comma each but the first.
template <class P> std::string ports_where(const std::vector<member>& members, P pass, int& n) {
  std::string list;
  n = 0;
  for (const member& m : members)
    if (pass(m)) list += (n++ == 0 ? "" : ", ") + m.port;
  return list;
}

// The summary's last line: the failed ports named again. After an interrupt a port whose
// write was finished and verified is no failure to the user: the line says how many were
// written, then names those that were not and those not started.
std::string last_line(const std::vector<member>& members) {
  const int all = static_cast<int>(members.size());
  int n = 0;
  if (first_interrupt() == 0) {
    const std::string failed = ports_where(
        members, [](const member& m) { return !succeeded(m); }, n);
    if (n == 0) return "All " + std::to_string(all) + " ports succeeded";
    return std::to_string(n) + " of " + std::to_string(all) + " ports failed: " + failed;
  }
  const auto written = [](const member& m) {
    return m.started && m.written > 0 && m.verified && m.end.status == 0;
  };
  const auto not_started = [](const member& m) { return m.refused.empty() && !m.started; };
  ports_where(members, written, n);
  std::string line = "Interrupted: " + std::to_string(n) + " of " + std::to_string(all) +
                     " ports written and verified";
  const std::string others = ports_where(
      members, [&](const member& m) { return !written(m) && !not_started(m); }, n);
  if (n > 0) line += "; not written: " + others;
  const std::string waiting = ports_where(members, not_started, n);
  if (n > 0) line += "; not started: " + waiting;
  return line;
}

void print_summary(const std::vector<member>& members, const command_line& cl) {
  std::vector<csv_row> rows = {{"PORT", "DEVICE", "CALL", "RESULT", "TIME"}};
  for (const member& m : members) {
    char time[32] = "-";
    if (m.started)
      std::snprintf(time, sizeof time, "%.1f s",
                    std::chrono::duration<double>(m.ended - m.began).count());
    rows.push_back({m.port, device_of(m), m.call.empty() ? "-" : m.call, result_of(m, cl), time});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const csv_row& r : rows)
    for (size_t i = 0; i < r.size(); ++i)
      width[i] = std::max(width[i], r[i].size());
  std::lock_guard<std::mutex> hold(console);
  std::fflush(stdout);
  if (board.on) wipe_board();
  for (const csv_row& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i)
      line += i + 1 < r.size() ? r[i] + std::string(width[i] - r[i].size() + 2, ' ') : r[i];
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fprintf(stderr, "%s\n", last_line(members).c_str());
  std::fflush(stderr);
}

// --- before any port is opened ---------------------------------------------------

// A port named twice, or one device under two names: false after the refusal.
bool ports_are_distinct(const std::vector<member>& members, const char* table) {
  std::map<std::string, const member*> seen;
  for (size_t i = 0; i < members.size(); ++i) {
    const member& m = members[i];
    const auto [at, fresh] = seen.emplace(resolved_port(m.port), &m);
    if (fresh) continue;
    const std::string& other = at->second->port;
    if (table != nullptr)
      complain_format(table, "row %d: port '%s' %s", static_cast<int>(i + 2), m.port.c_str(),
                      other == m.port ? "given twice"
                                      : ("is the device of '" + other + "'").c_str());
    else if (other == m.port)
      usage_error("port '%s' given twice", m.port.c_str());
    else
      usage_error("ports '%s' and '%s' are one device", other.c_str(), m.port.c_str());
    return false;
  }
  return true;
}

// The table of devices in file: a member for each row, with its row's settings. False
// after the complaint, naming the row and the column.
bool load_table(const char* file, std::vector<member>& members) {
  auto text = std::make_unique<char[]>(table_max);
  size_t n = 0;
  char reason[why_size];
  if (load_text(file, text.get(), table_max, n, reason) != 0) {
    complain(file, reason);
    return false;
  }
  std::vector<csv_row> rows;
  std::vector<int> lines;
  std::string why;
  if (!parse_csv(std::string_view(text.get(), n), rows, lines, why)) {
    complain(file, why.c_str());
    return false;
  }
  if (rows.empty() || rows[0].empty() || rows[0][0] != "port") {
    complain(file, "row 1: the header's first column must be 'port'");
    return false;
  }
  const csv_row& header = rows[0];
  std::vector<const setting*> columns(header.size(), nullptr);
  for (size_t c = 1; c < header.size(); ++c) {
    if (header[c] == "error") continue; // what --get --csv wrote beside the values
    columns[c] = find_setting(header[c]);
    if (columns[c] == nullptr || std::count(header.begin(), header.end(), header[c]) > 1) {
      complain_format(file, "row 1, column %d: %s '%s'", static_cast<int>(c + 1),
                      columns[c] == nullptr ? "no setting" : "a second column for",
                      header[c].c_str());
      return false;
    }
  }
  for (size_t r = 1; r < rows.size(); ++r) {
    const csv_row& row = rows[r];
    if (row.size() != header.size()) {
      complain_format(file, "row %d: %d cells, but the header has %d", static_cast<int>(r + 1),
                      static_cast<int>(row.size()), static_cast<int>(header.size()));
      return false;
    }
    if (row[0].empty()) {
      complain_format(file, "row %d, column 1: no port", static_cast<int>(r + 1));
      return false;
    }
    member m;
    m.port = row[0];
    for (size_t c = 1; c < row.size(); ++c) {
      // An empty cell leaves its setting as the device holds it.
      if (columns[c] == nullptr || row[c].empty()) continue;
      const std::string given = std::string(columns[c]->key) + "=\"" + row[c] + "\"";
      assignment a;
      if (!parse_assignment(given, a, why)) {
        complain_format(file, "row %d, column %d: %s", static_cast<int>(r + 1),
                        static_cast<int>(c + 1), why.c_str());
        return false;
      }
      m.sets.push_back(given);
    }
    members.push_back(std::move(m));
  }
  return true;
}

// The key of a KEY=VALUE, as parse_assignment reads it.
const setting* row_of(const std::string& text) {
  assignment a;
  std::string why;
  return parse_assignment(text, a, why) ? a.row : nullptr;
}

// --- file names ------------------------------------------------------------------

bool has_pattern(const char* file) {
  return std::strstr(file, "{port}") != nullptr || std::strstr(file, "{call}") != nullptr;
}

// "/" "\" and ":" made "_", so that a port or call sign is one file name.
std::string safe(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  const size_t lead = r.find_first_not_of('_');
  return lead == std::string::npos ? r : r.substr(lead);
}

// In one pass from left to right: a port or call sign put in is not searched again, since
// either may hold "{port}" or "{call}" itself.
std::string expand(const std::string& pattern, const std::string& port, const std::string& call) {
  const std::pair<std::string_view, std::string> words[] = {{"{port}", safe(port)},
                                                            {"{call}", safe(call)}};
  std::string name;
  for (size_t at = 0; at < pattern.size();) {
    const auto word = std::find_if(std::begin(words), std::end(words), [&](const auto& w) {
      return pattern.compare(at, w.first.size(), w.first) == 0;
    });
    if (word == std::end(words)) {
      name += pattern[at++];
      continue;
    }
    name += word->second;
    at += word->first.size();
  }
  // As the command line gives it: a name that begins with "-" after "./".
  return name.starts_with("-") ? "./" + name : name;
}

// --- the children's command lines ------------------------------------------------

std::vector<std::string> options_of(const run_settings& rs, const command_line& cl) {
  std::vector<std::string> a = {rs.program};
  if (cl.trace) a.push_back("--trace");
  if (cl.speed != 0) a.insert(a.end(), {"--speed", std::to_string(cl.speed)});
  if (cl.quiet) a.push_back("--quiet");
  if (cl.dry_run) a.push_back("--dry-run");
  return a;
}

std::vector<std::string> args_for(const member& m, const run_settings& rs, const command_line& cl,
                                  bool file_is_settings) {
  std::vector<std::string> a = options_of(rs, cl);
  switch (cl.mode) {
  case run_mode::save: a.insert(a.end(), {"--save", m.file}); break;
  case run_mode::restore: a.insert(a.end(), {"--restore", m.file}); break;
  case run_mode::compare: a.insert(a.end(), {"--compare", m.file}); break;
  case run_mode::get:
    a.push_back("--get");
    for (const char* k : cl.keys)
      a.push_back(k);
    break;
  default:
    if (file_is_settings) a.insert(a.end(), {"--apply", cl.file});
    // The command line wins over the row, as over the file.
    for (const std::string& s : m.sets) {
      const setting* row = row_of(s);
      if (std::none_of(cl.sets.begin(), cl.sets.end(),
                       [&](const char* t) { return row_of(t) == row; }))
        a.insert(a.end(), {"--set", s});
    }
    for (const char* s : cl.sets)
      a.insert(a.end(), {"--set", s});
  }
  a.insert(a.end(), {"--", m.port});
  return a;
}

// Whether a run of set has anything to set on m: else it is not started at all.
bool sets_anything(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--set") != args.end() ||
         std::find(args.begin(), args.end(), "--apply") != args.end();
}

// --- --get --csv ------------------------------------------------------------------

std::vector<std::string> csv_keys(const command_line& cl) {
  std::vector<std::string> keys;
  if (!cl.keys.empty()) {
    for (const char* k : cl.keys)
      keys.push_back(k);
    return keys;
  }
  for (const setting& row : settings())
    keys.push_back(row.key);
  return keys;
}

// The cells of keys from what a child's --get printed: a value a line for the KEYs
// asked for, or every "key = value" line; a value in the settings file's quotes is
// taken out of them, and a line that cannot be set by name leaves its cell empty.
csv_row cells_of(const member& m, const command_line& cl, const std::vector<std::string>& keys) {
  csv_row cells(keys.size());
  size_t i = 0;
  size_t start = 0;
  for (size_t nl; (nl = m.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = m.out.substr(start, nl - start);
    std::string key, value;
    if (!cl.keys.empty()) {
      if (i >= keys.size()) break;
      value = line;
      key = keys[i++];
    } else {
      const size_t eq = line.find(" = ");
      if (line.starts_with("#") || eq == std::string::npos) continue;
      key = line.substr(0, eq);
      value = line.substr(eq + 3);
    }
    const auto v = read_value(value);
    const auto at = std::find(keys.begin(), keys.end(), key);
    if (at != keys.end() && v) cells[static_cast<size_t>(at - keys.begin())] = std::string(*v);
  }
  return cells;
}

void print_table(const std::vector<member>& members, const command_line& cl) {
  const std::vector<std::string> keys = csv_keys(cl);
  csv_row header = {"port"};
  header.insert(header.end(), keys.begin(), keys.end());
  header.push_back("error");
  std::fputs(csv_line(header).c_str(), stdout);
  for (const member& m : members) {
    const bool read = succeeded(m);
    csv_row row = {m.port};
    const csv_row cells = read ? cells_of(m, cl, keys) : csv_row(keys.size());
    row.insert(row.end(), cells.begin(), cells.end());
    row.push_back(read ? "" : result_of(m, cl));
    std::fputs(csv_line(row).c_str(), stdout);
  }
}

// --- {call}: the call signs first -------------------------------------------------

void read_call_signs(std::vector<member>& members, const run_settings& rs, const command_line& cl) {
  command_line get = cl;
  get.mode = run_mode::get;
  get.keys = {"call"};
  get.quiet = true;
  get.dry_run = false;
  // Their lines are the parent's to take, not data of the command asked for.
  run_settings quiet = rs;
  quiet.keep_out = true;
  run_members(members, quiet, [&](const member& m) { return args_for(m, rs, get, false); });
  for (member& m : members) {
    if (!m.refused.empty() || !m.started) continue;
    if (!succeeded(m))
      m.refused = "call sign not read: " + reason_of(m);
    else if (m.call.empty())
      m.refused = "call sign not read alike twice";
    m.started = false;
    m.end = {};
    m.ended = {};
    m.last_error.clear();
    m.out.clear();
  }
}

// Each member's file, and the refusal of those that would share one.
void name_files(std::vector<member>& members, const command_line& cl) {
  std::map<std::string, std::vector<member*>> by_file;
  for (member& m : members) {
    if (!m.refused.empty()) continue;
    m.file = expand(cl.file, m.port, m.call);
    by_file[m.file].push_back(&m);
  }
  for (auto& [file, sharing] : by_file) {
    if (sharing.size() < 2) continue;
    for (member* m : sharing)
      m->refused = "another device would have the same file " + file;
  }
}

} // namespace

bool runs_on_several_ports(const command_line& cl) {
  return cl.ports.size() > 1 || cl.csv || cl.each != nullptr ||
         (cl.mode == run_mode::set && is_csv_name(cl.file));
}

int run_fleet(const command_line& cl) {
  const char* table = cl.each != nullptr ? cl.each : is_csv_name(cl.file) ? cl.file : nullptr;
  const bool file_is_settings =
      cl.mode == run_mode::set && cl.file != nullptr && !is_csv_name(cl.file);
  std::vector<member> members;
  if (table != nullptr && cl.mode == run_mode::set) {
    if (!load_table(table, members)) return 2;
  } else {
    for (const char* p : cl.ports) {
      members.emplace_back();
      members.back().port = p;
    }
  }
  if (members.empty()) {
    complain(table, "no device: the table has a header alone");
    return 2;
  }
  if (!ports_are_distinct(members, table)) return 2;
  // The settings file and the --set words, checked as each child will check them, so that
  // a mistake is refused once, before any port.
  std::vector<assignment> given;
  if (cl.mode == run_mode::set && !gather_settings(cl, file_is_settings ? cl.file : nullptr, given))
    return 2;
  const bool files =
      cl.mode == run_mode::save || cl.mode == run_mode::restore || cl.mode == run_mode::compare;
  if (cl.mode == run_mode::save && members.size() > 1 && !has_pattern(cl.file)) {
    usage_error("--save on several ports needs {port} or {call} in FILE: each device a file of "
                "its own");
    return 2;
  }
  run_settings rs;
  rs.program = own_program();
  rs.jobs = cl.jobs;
  if (rs.program.empty()) {
    complain("pinfinch", "cannot find the program's own file to start it for each port");
    return 1;
  }
  if (files && std::strstr(cl.file, "{call}") != nullptr) {
    if (!set_child_environment(member_variable, "")) {
      complain(member_variable, error_text(errno));
      return 1;
    }
    read_call_signs(members, rs, cl);
  }
  if (files) name_files(members, cl);
  for (member& m : members)
    if (m.refused.empty() && cl.mode == run_mode::set &&
        !sets_anything(args_for(m, rs, cl, file_is_settings)))
      m.refused = "its row gives no value";
  rs.keep_out = cl.csv;
  board.on = !cl.quiet && !cl.trace && error_redraws_in_place();
  board.members = &members;
  std::string words = cl.mode == run_mode::set || cl.mode == run_mode::get ? "call" : "";
  if (board.on) words += " progress";
  if (!set_child_environment(member_variable, words.c_str())) {
    complain(member_variable, error_text(errno));
    return 1;
  }
  run_members(members, rs, [&](const member& m) { return args_for(m, rs, cl, file_is_settings); });
  if (cl.csv) print_table(members, cl);
  flush_output();
  print_summary(members, cl);
  if (must_end()) end_program();
  return std::all_of(members.begin(), members.end(), succeeded) ? 0 : 1;
}
