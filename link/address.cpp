// Reading the network forms of PORT.
#include "link/address.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

struct prefix {
  const char* text;
  port_kind kind;
};

constexpr prefix prefixes[] = {
    {"rfc2217://", port_kind::rfc2217},
    {"socket://", port_kind::raw_tcp},
};

// The prefix port begins with, in any letter case (as a URL's scheme); nullptr for none.
const prefix* prefix_of(const char* port) {
  for (const prefix& p : prefixes) {
    const size_t n = std::strlen(p.text);
    size_t i = 0;
    // Only port's letters are folded, so the table's texts must be in lower case. The null test
    // stops at the end of a short port, which leaves i below n and so matches nothing.
    while (i < n && port[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(port[i])) == p.text[i])
      ++i;
    if (i == n) return &p;
  }
  return nullptr;
}

bool is_port_number(const std::string& s) {
  // The length and digit tests come before std::stol, which throws on text without digits; five
  // digits at most also fit a long. Both 0 and 080 fail on the leading zero.
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stol(s) <= 65535;
}

// Splits HOST:PORT (HOST may be [IPv6]) into a; false with the reason.
bool split_host_port(const std::string& rest, network_address& a, std::string* why) {
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) {
      *why = "an IPv6 address is written in brackets, [ADDRESS]";
      return false;
    }
    a.host = rest.substr(1, close - 1);
    colon = close + 1;
    // For [::1]:80 close is 4 and colon 5; [::1] and [::1]80 both end in the missing-port message.
    if (colon >= rest.size() || rest[colon] != ':') colon = std::string::npos;
  } else {
    colon = rest.rfind(':');
    if (colon != std::string::npos) a.host = rest.substr(0, colon);
    // The last colon was taken as the separator, so ::1:80 leaves ::1 here and is refused. With no
    // colon at all, a.host is still empty from read_address's reset, and the next test gives the
    // reason.
    if (a.host.find(':') != std::string::npos) {
      *why = "an IPv6 address is written in brackets, [ADDRESS]:PORT";
      return false;
    }
  }
  if (colon == std::string::npos) {
    *why = "the port number is missing: HOST:PORT";
    return false;
  }
  if (a.host.empty()) {
    *why = "the host is missing: HOST:PORT";
    return false;
  }
  a.service = rest.substr(colon + 1);
  if (!is_port_number(a.service)) {
    *why = "the port number must be 1 to 65535, not '" + a.service + "'";
    return false;
  }
  return true;
}

} // namespace

bool read_address(const char* port, network_address& a, std::string* why) {
  // A plain device path returns with these defaults, and why is left untouched.
  a = network_address{};
  const prefix* p = prefix_of(port);
  if (p == nullptr) return true;
  // Set before the split, so a malformed address still carries its kind and where when false comes
  // back.
  a.kind = p->kind;
  a.where = port + std::strlen(p->text);
  return split_host_port(a.where, a, why);
}

port_kind port_kind_of(const char* port) {
  const prefix* p = prefix_of(port);
  return p == nullptr ? port_kind::line : p->kind;
}

bool keeps_its_speed(const char* port) {
  return port_kind_of(port) == port_kind::raw_tcp;
}
