// The program's own fixed texts, as the end-to-end tests expect to see them.
#pragma once

#include <string>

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

} // namespace texts
