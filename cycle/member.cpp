// A run on one port that a run on several ports started: its record lines.
#include "cycle/member.h"

#include "console/messages.h"
#include "image/settings.h"
#include "link/protocol.h"
#include "system/clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct learned {
  bool identified = false;
  device_identity id;
  bool call_known = false;
  std::string call;
  int written = 0;
  bool verified = false;
};

learned facts;

const setting& call_row() {
  return *find_setting("call");
}

// Whether addresses holds every byte the call sign is read from.
bool holds_call(const address_set& addresses) {
  const address_set need = footprint(call_row());
  return (addresses & need) == need;
}

} // namespace

bool is_member() {
  return std::getenv(member_variable) != nullptr;
}

bool member_wants(const char* word) {
  const char* v = std::getenv(member_variable);
  if (v == nullptr) return false;
  const size_t n = std::strlen(word);
  for (const char* p = std::strstr(v, word); p != nullptr; p = std::strstr(p + 1, word))
    if ((p == v || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' ')) return true;
  return false;
}

void note_identity(const device_identity& id) {
  facts.identified = true;
  facts.id = id;
}

void note_call(const image& img, const address_set& addresses) {
  if (!holds_call(addresses)) return;
  facts.call_known = true;
  facts.call = call_row().print(img);
}

void note_verified() {
  facts.verified = true;
}

void note_written(const image& img, const address_set& addresses) {
  facts.written += addresses.count();
  facts.verified = false;
  // A change writes only the call sign's bytes that differ; img holds the whole of it.
  if (!(addresses & footprint(call_row())).empty()) note_call(img, footprint(call_row()));
}

void read_call_for_member(serial_port& port, const image& img) {
  if (!member_wants("call")) return;
  const address_set addresses = footprint(call_row()).below(img.size());
  // Up to three pairs: a byte misread once on the line must not leave the summary without
  // the call sign; a pair that does not agree is never taken.
  for (int pair = 0; pair < 3; ++pair) {
    image first = img;
    image again = img;
    if (read_addresses(port, first, addresses) != 0 || read_addresses(port, again, addresses) != 0)
      return;
    if (first == again) {
      note_call(first, addresses);
      return;
    }
  }
}

void member_progress(int done, int total) {
  static monotonic_clock::time_point shown_at;
  const auto now = monotonic_clock::now();
  // As the display of a run on one port: twenty a second are enough for the eye.
  if (done > 0 && done < total && now - shown_at < std::chrono::milliseconds(50)) return;
  shown_at = now;
  flush_output();
  std::fprintf(stderr, "%cprogress %d %d\n", record_mark, done, total);
}

void tell_member_result() {
  if (!is_member()) return;
  flush_output();
  std::string line(1, record_mark);
  line += "result";
  if (facts.identified)
    line += " version=" + std::to_string(facts.id.version) +
            " memver=" + std::to_string(facts.id.memver) + " size=" + std::to_string(facts.id.size);
  line += " written=" + std::to_string(facts.written);
  line += facts.verified ? " verified=1" : " verified=0";
  // Last, since a call sign is the one field that may hold anything but a line end.
  line += " call=" + (facts.call_known ? facts.call : std::string());
  std::fprintf(stderr, "%s\n", line.c_str());
}
