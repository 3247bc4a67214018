// What a typed value must be before an encoder stores it: the checks that the menu and
// the settings by name share, so that both refuse the same nonsense.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The SSID an address field's SSID byte stands for: 0 to 9 from the digit it holds,
// 10 to 15 from the bytes that follow the digits' (0x74 to 0x7E, bit 0 aside); empty
// for any other byte, which shows as the character it gives.
std::optional<int> ssid_of(uint8_t ssid_byte);

// text without the blanks (spaces and tabs) at its start and end.
std::string_view trim_blanks(std::string_view text);

// A whole decimal number, blanks around it allowed and nothing else: no sign, no
// other character, at least one digit. Numbers too large for a long come back as
// the largest long. Empty for anything else.
std::optional<long> whole_number(std::string_view text);

// A whole number (as whole_number takes it) from 0 to 255: a setting of one byte.
std::optional<uint8_t> byte_value(std::string_view text);

// A printable ASCII character, blank included (0x20 to 0x7E).
bool is_printable(unsigned char c);

// The one printable character of text, blanks after it allowed and nothing else: a
// symbol's table or id. Empty for an empty text or a longer one.
std::optional<char> single_character(std::string_view text);

// Whether text is a call sign as the device takes it: 1 to 6 letters and digits (in
// any case), optionally followed by "-" and an SSID of 0 to 15 without a leading zero
// beyond the number itself ("-0" to "-15"). Nothing else, blanks included.
bool is_call_sign(std::string_view text);

// Whether every character of text is printable (is_printable), the empty text
// included: no control character, no escape sequence for a terminal, no 8-bit byte.
bool is_printable_text(std::string_view text);

// Whether text is at most max printable characters, the empty text included.
bool is_printable_text(std::string_view text, size_t max);

// Whether text is a GPS configuration string as it is typed: printable characters,
// the escapes \r, \n, \t and \\ among them, that come to at most 55 bytes once the
// escapes are converted (each counted as the one byte it becomes).
bool is_gps_text(std::string_view text);

// Where the first backslash of text stands that begins none of the escapes \r, \n, \t
// and \\ (one standing last included), or npos. The menu's C keeps such a backslash as
// it stands; the settings by name refuse it, since it is far more likely a mistyped
// escape than a backslash meant.
size_t unknown_escape(std::string_view text);
