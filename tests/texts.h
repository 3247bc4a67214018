// The program's own fixed texts, as the end-to-end tests expect to see them.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/harness.h"

namespace texts {

inline const std::string stars(76, '*');
inline const std::string title = "Pinfinch programmer";
inline const std::string choice_prompt = "Type your choice and press Enter (? for help): ";
inline const std::string value_prompt = "New value: ";
inline const std::string connect_tail = " or COM1) and press Enter\n";
inline const std::string attempt_line = "Putting Pinfinch in programming mode...";
// The identification line for the simulated device's built-in version and layout.
inline const std::string ready_line = "Pinfinch ver: 5 memver: 4 in programming mode";
// The line after a usage error's reason.
inline const std::string help_hint = "Try 'pinfinch --help' for more information.\n";

// The reason a read gives once the device has hung up (a cable or an adapter pulled
// out): the Linux program's EIO; for the Windows program the system's words for
// ERROR_NOT_READY, which the look at the line of a port whose pseudo-terminal hung up gives
// under Wine (Windows itself says "The device is not ready").
inline const std::string device_gone_reason =
    harness::windows_program ? "Not ready" : std::strerror(EIO);

} // namespace texts
