// The serial ports of the machine: the stable names first, then the devices themselves.
#include "link/ports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Whether a ttyS port has a UART behind it: the port type TIOCGSERIAL gives. A port
// the user may not open is judged by the same type as sysfs shows it.
bool has_uart(const std::string& path, const std::string& sys_type, bool* opened) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  *opened = fd >= 0;
  if (fd >= 0) {
    struct serial_struct ss;
    const bool uart = ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
    close(fd);
    return uart;
  }
  if (errno != EACCES && errno != EPERM) return false;
  FILE* f = std::fopen(sys_type.c_str(), "r");
  if (f == nullptr) return false;
  int type = PORT_UNKNOWN;
  if (std::fscanf(f, "%d", &type) != 1) type = PORT_UNKNOWN;
  std::fclose(f);
  return type != PORT_UNKNOWN;
}

} // namespace

std::vector<port_entry> find_ports(const char* root) {
  const std::string dev = tidy(std::string(root) + "/dev");
  const std::string sys = tidy(std::string(root) + "/sys/class/tty");
  std::vector<port_entry> found;
  auto add = [&](const std::string& name, bool usable) {
    found.push_back({name, usable ? port_entry::usable : port_entry::barred});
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
    add(link + " -> " + to, may_open(to));
  }

  const auto names = names_in(dev);
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (const auto& name : names) {
      if (numbered(name, prefix)) add(dev + "/" + name, may_open(dev + "/" + name));
    }
  }
  for (const auto& name : names) {
    if (!numbered(name, "ttyS")) continue;
    bool opened = false;
    if (has_uart(dev + "/" + name, sys + "/" + name + "/type", &opened))
      add(dev + "/" + name, opened);
  }
  return found;
}
