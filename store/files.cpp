// Image files on disk: reading one whole, checking that one can be written, and
// writing one atomically.
#include "store/store.h"

#include "store/replace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An Intel HEX file of an image is under a kilobyte; this leaves room for one
// record per byte, CR LF line ends and empty lines, and refuses anything larger
// before it is taken apart.
constexpr size_t hex_file_max = 64 * 1024;
char file_text[hex_file_max + 1];

void put_errno(char* why, const char* what, int e) {
  if (what[0] == '\0')
    std::snprintf(why, why_size, "%s", std::strerror(e));
  else
    std::snprintf(why, why_size, "%s: %s", what, std::strerror(e));
}

// Whether the open fd is a regular file; else why says what it is.
bool is_regular(int fd, char* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    put_errno(why, "", errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode))
    put_errno(why, "", EISDIR);
  else if (S_ISFIFO(st.st_mode))
    std::snprintf(why, why_size, "a FIFO, not a regular file");
  else
    std::snprintf(why, why_size, "not a regular file");
  return false;
}

// Reads path into buf, which has room for max bytes; the count read, or -1. Only
// max bytes are kept; *longer tells whether the file held more. With regular_only,
// anything but a regular file is refused once it is open; it is opened without
// waiting, so that a FIFO that nothing writes is refused at once, not waited on.
ssize_t read_file(const char* path, char* buf, size_t max, bool* longer, char* why,
                  bool regular_only = false) {
  int fd = open(path, O_RDONLY | O_NOCTTY | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) {
    put_errno(why, "", errno);
    return -1;
  }
  if (regular_only && !is_regular(fd, why)) {
    close(fd);
    return -1;
  }
  size_t n = 0;
  *longer = false;
  for (;;) {
    char extra;
    char* to = n < max ? buf + n : &extra;
    ssize_t r = read(fd, to, n < max ? max - n : 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      put_errno(why, "", errno);
      close(fd);
      return -1;
    }
    if (r == 0) break;
    if (n == max) {
      *longer = true;
      break;
    }
    n += static_cast<size_t>(r);
  }
  close(fd);
  return static_cast<ssize_t>(n);
}

int load_raw(const char* path, image_file& f, char* why) {
  bool longer = false;
  ssize_t n = read_file(path, reinterpret_cast<char*>(f.bytes), large_image, &longer, why);
  if (n < 0) return -1;
  if (longer) {
    std::snprintf(why, why_size, "more than 256 bytes; an image has 128 or 256 bytes");
    return -1;
  }
  if (n != small_image && n != large_image) {
    std::snprintf(why, why_size, "%zd bytes; an image has 128 or 256 bytes", n);
    return -1;
  }
  f.size = static_cast<int>(n);
  return 0;
}

int load_hex(const char* path, image_file& f, char* why) {
  bool longer = false;
  ssize_t n = read_file(path, file_text, hex_file_max, &longer, why);
  if (n < 0) return -1;
  if (longer) {
    std::snprintf(why, why_size, "more than %zu bytes, too long for an image", hex_file_max);
    return -1;
  }
  return parse_hex(file_text, static_cast<size_t>(n), f, why);
}

// The mode a new file gets: that of the file it replaces, else what the umask leaves.
mode_t mode_for(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return st.st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

int write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, text, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    text += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

// Flushes the folder's entry for the renamed file to disk. The new file is in
// place whatever this gives, so a failure here is not one of the save.
void sync_folder(const char* path) {
  char dir[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr)
    std::snprintf(dir, sizeof dir, ".");
  else
    std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path) + 1, path);
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// A new file for target: unnamed where the file system allows it, else under a
// temporary name.
int open_new(const char* target, mode_t mode, new_file& f) {
  const int r = open_unnamed(target, mode, f);
  return r == 1 ? open_named(target, mode, f) : r;
}

// Only a regular file is replaced: renaming over a folder fails, and over a device
// (/dev/null, a port) it would put a plain file in the device's place.
int refuse_replacing(const char* path, char* why) {
  struct stat st;
  if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode))
    put_errno(why, "", EISDIR);
  else
    std::snprintf(why, why_size, "not a regular file, which a save would replace");
  return -1;
}

// Opening a serial port given as a file by mistake could wait for its carrier, and
// reading one waits for bytes: no device is read as a file. A pipe may be.
int refuse_device(const char* path, char* why) {
  struct stat st;
  if (stat(path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    std::snprintf(why, why_size, "a device, not a file");
    return -1;
  }
  return 0;
}

} // namespace

bool is_hex_name(const char* path) {
  const size_t n = std::strlen(path);
  if (n < 4) return false;
  const char* end = path + n - 4;
  return strcasecmp(end, ".hex") == 0 || strcasecmp(end, ".eep") == 0;
}

int load_image(const char* path, image_file& f, char* why) {
  if (refuse_device(path, why) != 0) return -1;
  return is_hex_name(path) ? load_hex(path, f, why) : load_raw(path, f, why);
}

int load_text(const char* path, char* text, size_t max, size_t& n, char* why) {
  if (refuse_device(path, why) != 0) return -1;
  bool longer = false;
  const ssize_t r = read_file(path, text, max, &longer, why, true);
  if (r < 0) return -1;
  if (longer) {
    std::snprintf(why, why_size, "more than %zu bytes, too long for a settings file", max);
    return -1;
  }
  n = static_cast<size_t>(r);
  return 0;
}

int check_writable(const char* path, char* why) {
  char target[PATH_MAX];
  if (follow_links(path, target) != 0) {
    put_errno(why, "", errno);
    return -1;
  }
  if (refuse_replacing(target, why) != 0) return -1;
  new_file f;
  if (open_new(target, 0600, f) != 0) {
    put_errno(why, "cannot create a file in its folder", errno);
    return -1;
  }
  discard(f);
  return 0;
}

int save_image(const char* path, const uint8_t* bytes, int size, char* why) {
  char hex[hex_text_max];
  const bool as_hex = is_hex_name(path);
  const size_t n = as_hex ? format_hex(bytes, size, hex) : static_cast<size_t>(size);
  const char* text = as_hex ? hex : reinterpret_cast<const char*>(bytes);

  // Through a link the file at its end is replaced, in its own folder, and the link
  // stays, as editors that write through links do.
  char target[PATH_MAX];
  if (follow_links(path, target) != 0) {
    put_errno(why, "", errno);
    return -1;
  }
  if (refuse_replacing(target, why) != 0) return -1;
  remove_stale(target);
  new_file f;
  if (open_new(target, mode_for(target), f) != 0) {
    put_errno(why, "cannot create a file in its folder", errno);
    return -1;
  }
  const char* step = nullptr;
  if (write_all(f.fd, text, n) != 0)
    step = "cannot write";
  else if (fsync(f.fd) != 0)
    step = "cannot flush to disk";
  else if (put_in_place(f, target) != 0)
    step = "cannot replace";
  if (step != nullptr) {
    const int e = errno;
    discard(f);
    put_errno(why, step, e);
    return -1;
  }
  sync_folder(target);
  return 0;
}
