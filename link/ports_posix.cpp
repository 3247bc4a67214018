// The serial ports of the machine: the stable names first, then the devices themselves.
#include "link/ports.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/serial.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// The entries of a folder, sorted as people count them: ttyS2 before ttyS10.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out; // no such folder: no such ports
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return strverscmp(a.c_str(), b.c_str()) < 0;
  });
  return out;
}

// "ttyUSB12" is numbered "ttyUSB"; "ttyUSB" and "ttyUSBx" are not.
bool numbered(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (name.size() <= n || name.compare(0, n, prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<long>(n), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The path with "." and ".." taken out, as udev's relative links are meant.
std::string tidy(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string p = path.substr(at, end - at);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    at = end + 1;
  }
  std::string out;
  for (const auto& p : parts)
    out += "/" + p;
  return out.empty() ? "/" : out;
}

bool may_open(const std::string& path) {
  return access(path.c_str(), R_OK | W_OK) == 0;
}

// The first number in a file, or fallback when there is none.
long number_in(const std::string& path, long fallback) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return fallback;
  long v = fallback;
  if (std::fscanf(f, "%ld", &v) != 1) v = fallback;
  std::fclose(f);
  return v;
}

// Whether a ttyS port has a UART behind it, read from sysfs without opening the port
// (an opening raises DTR and RTS, and the close drops them: a pulse that resets
// devices wired to those lines). The port type the serial core shows is what
// TIOCGSERIAL gives, PORT_UNKNOWN for a port without one; a ttyS of some other driver
// has no type, and counts when a driver is bound to its device.
bool has_uart(const std::string& sys_dir) {
  const long type = number_in(sys_dir + "/type", -1);
  if (type >= 0) return type != PORT_UNKNOWN;
  struct stat st;
  return stat((sys_dir + "/device/driver").c_str(), &st) == 0;
}

// A file's place, as the kernel names a locked file in /proc/locks: the device of its
// file system and its inode.
struct file_place {
  unsigned fs_major, fs_minor;
  unsigned long inode;
  bool operator==(const file_place&) const = default;
};

// The files that some process holds a lock on (flock, as pinfinch takes its port, or
// a POSIX lock), from root/proc/locks; empty when it cannot be read. A lock is seen
// whoever holds it, and seeing it opens nothing.
std::vector<file_place> locked_files(const std::string& root) {
  std::vector<file_place> out;
  FILE* f = std::fopen((root + "/proc/locks").c_str(), "r");
  if (f == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; a waiter's line has "->" in
    // the second field, and waits for a lock listed on its own line.
    char kind[16];
    file_place p{};
    if (std::sscanf(line, "%*s %15s %*s %*s %*s %x:%x:%lu", kind, &p.fs_major, &p.fs_minor,
                    &p.inode) == 4 &&
        std::strcmp(kind, "->") != 0)
      out.push_back(p);
  }
  std::fclose(f);
  return out;
}

// The process id in a lock file of the kind UUCP programs take: ten digits as text, or
// in the old form the four bytes of an int; 0 when it holds neither.
long lock_file_pid(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char text[32] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const bool digits = std::all_of(
      text, text + n, [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '\n'; });
  if (n == sizeof(int32_t) && !digits) {
    int32_t pid = 0;
    std::memcpy(&pid, text, sizeof pid);
    return pid;
  }
  return digits ? std::strtol(text, nullptr, 10) : 0;
}

// Whether a program holds the port by a lock file LCK..NAME in root/run/lock or
// root/var/lock whose process still runs (root/proc/PID): a lock file outlives a
// program that was killed, and names a process that is gone then.
bool lock_file_held(const std::string& root, const std::string& name) {
  for (const char* dir : {"/run/lock/LCK..", "/var/lock/LCK.."}) {
    const long pid = lock_file_pid(root + dir + name);
    struct stat st;
    if (pid > 0 && stat((root + "/proc/" + std::to_string(pid)).c_str(), &st) == 0) return true;
  }
  return false;
}

// Whether another program holds the port: by a lock on its device (stat follows a
// stable name to the device, as an opening would), or by a lock file named for it.
bool held(const std::string& root, const std::string& path, const std::vector<file_place>& locked) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  const file_place p{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino)};
  return std::find(locked.begin(), locked.end(), p) != locked.end() ||
         lock_file_held(root, path.substr(path.rfind('/') + 1));
}

} // namespace

std::vector<port_entry> find_ports(const char* root) {
  const std::string dev = tidy(std::string(root) + "/dev");
  const std::string sys = tidy(std::string(root) + "/sys/class/tty");
  const std::string top = tidy(root) == "/" ? "" : tidy(root);
  const std::vector<file_place> locked = locked_files(top);
  std::vector<port_entry> found;
  // Nothing here opens a port: access() and stat() ask the file system alone.
  auto add = [&](const std::string& name, const std::string& device) {
    found.push_back({name, may_open(device) ? port_entry::usable : port_entry::barred,
                     held(top, device, locked)});
  };

  const std::string by_id = dev + "/serial/by-id";
  for (const auto& name : names_in(by_id)) {
    const std::string link = by_id + "/" + name;
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue; // not a link: nothing udev made
    target[n] = '\0';
    const std::string to = target[0] == '/' ? tidy(target) : tidy(by_id + "/" + target);
    // A link whose device is gone (an adapter unplugged, a link udev left behind) is
    // no port, and the access hint would send the user the wrong way.
    struct stat st;
    if (stat(link.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      found.push_back({link + " -> " + to, port_entry::nowhere});
      continue;
    }
    add(link + " -> " + to, to);
  }

  const auto names = names_in(dev);
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (const auto& name : names) {
      if (numbered(name, prefix)) add(dev + "/" + name, dev + "/" + name);
    }
  }
  for (const auto& name : names) {
    if (numbered(name, "ttyS") && has_uart(sys + "/" + name))
      add(dev + "/" + name, dev + "/" + name);
  }
  return found;
}
