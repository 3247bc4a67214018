// The serial ports of the machine on Windows: those the registry's device map names,
// where every serial driver enters the ports it has (the names Device Manager shows).
#include "link/ports.h"

#include "system/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The number of "COM12", for the order; 0 for a name without one.
unsigned long number_of(const std::string& name) {
  const size_t at = name.find_first_of("0123456789");
  return at == std::string::npos ? 0 : std::strtoul(name.c_str() + at, nullptr, 10);
}

} // namespace

std::vector<port_entry> find_ports(const char*) {
  std::vector<port_entry> found;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return found; // no such key: no serial ports
  for (DWORD i = 0;; ++i) {
    wchar_t value_name[256];
    DWORD name_size = sizeof value_name / sizeof value_name[0];
    wchar_t data[256];
    DWORD data_size = sizeof data - sizeof data[0]; // room for a terminator of our own
    DWORD type = 0;
    const LONG r = RegEnumValueW(key, i, value_name, &name_size, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data), &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size / sizeof data[0]] = L'\0';
    const std::string name = narrow(data);
    if (!name.empty()) found.push_back({name, port_entry::usable});
  }
  RegCloseKey(key);
  std::sort(found.begin(), found.end(), [](const port_entry& a, const port_entry& b) {
    return number_of(a.name) != number_of(b.name) ? number_of(a.name) < number_of(b.name)
                                                  : a.name < b.name;
  });
  return found;
}
