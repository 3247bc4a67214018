// The store's file system, what every system does alike: the rule of the temporary
// names, the loop that reads a file whole, and the steps of a replacing save. The system's
// own calls are behind store/new_file.h.
#include "store/replace.h"
#include "store/new_file.h"

#include "system/errno_kept.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Builds and recognises temporary names, reads a file whole into a caller's buffer, and replaces a
// file by writing a new one beside it and then giving that one its name. The system's calls come
// from store/new_file.h, and failures travel as -1 with errno, which the clean-up on the way out
// must not disturb.
constexpr int base_max = 200; // of a name's bytes in its temporary names (NAME_MAX 255)
constexpr char marker[] = ".pinfinch-";

} // namespace

std::string temp_start(const char* target) {
  const char* base = target + folder_length(target);
  std::string start = ".";
  start.append(base, strnlen(base, base_max));
  start += marker;
  return start;
}

// For target "img/a.hex", process 812 and k 3 this gives "img/.a.hex.pinfinch-812-3".
int temp_name(const char* target, int k, char* out) {
  const int n = std::snprintf(out, PATH_MAX, "%.*s%s%ld-%d", folder_length(target), target,
                              temp_start(target).c_str(), process_id(), k);
  if (n < 0 || n >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

bool is_temp_name(const std::string& entry, const std::string& start) {
  if (entry.compare(0, start.size(), start) != 0) return false;
  size_t p = start.size();
  auto number = [&] {
    const size_t from = p;
    while (p < entry.size() && entry[p] >= '0' && entry[p] <= '9')
      ++p;
    return p > from;
  };
  if (!number() || p >= entry.size() || entry[p] != '-') return false;
  ++p;
  return number() && p == entry.size();
}

long read_whole(const char* path, char* buf, size_t max, bool* longer, file_kind* only_regular) {
  const std::intptr_t h = open_to_read(path, only_regular);
  if (h == -1) return -1;
  size_t n = 0;
  *longer = false;
  for (;;) {
    char extra;
    // Once buf is full, one more byte is asked for into extra, to tell a file of exactly max bytes
    // from a longer one. With max 256, a 256-byte file gives 0 on that read and *longer stays
    // false.
    char* to = n < max ? buf + n : &extra;
    const long r = read_some(h, to, n < max ? max - n : 1);
    if (r < 0) {
      // Callers report errno after the return, so the failed read's error has to outlive
      // close_read.
      const errno_kept kept;
      close_read(h);
      return -1;
    }
    if (r == 0) break;
    if (n == max) {
      *longer = true;
      break;
    }
    n += static_cast<size_t>(r);
  }
  close_read(h);
  return static_cast<long>(n);
}

int save_target(const char* path, std::string& target) {
  char t[PATH_MAX];
  if (follow_links(path, t) != 0) return -1;
  target = t;
  return 0;
}

int can_create_beside(const std::string& target) {
  new_file f;
  if (open_new(target.c_str(), 0600, f) != 0) return -1;
  discard(f);
  return 0;
}

int replace_file(const std::string& target, const char* text, size_t n, const char** step) {
  remove_stale(target.c_str());
  new_file f;
  if (open_new(target.c_str(), mode_for(target.c_str()), f) != 0) {
    *step = "cannot create a file in its folder";
    return -1;
  }
  const char* failed = nullptr;
  // The order matters: the data is flushed before the file takes the target's name, so the name
  // never passes to contents not yet flushed. The first failure skips the later steps.
  if (write_new(f, text, n) != 0)
    failed = "cannot write";
  else if (flush_new(f) != 0)
    failed = "cannot flush to disk";
  else if (put_in_place(f, target.c_str()) != 0)
    failed = "cannot replace";
  if (failed != nullptr) {
    const errno_kept kept;
    discard(f);
    *step = failed;
    return -1;
  }
  sync_folder(target.c_str());
  return 0;
}
