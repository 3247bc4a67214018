// The image's fields as text, each fact written once for the listing, the comparison and
// the settings by name: an address field decoded, the GPS configuration string's escapes
// written back, and a byte that is no printable character shown as \xHH.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// An address field (a call sign or the path: six characters and the SSID byte, each
// shifted left by one bit) as text.
struct address_text {
  std::string call; // the six characters, the fill of blanks at the end included
  std::string ssid; // 0 to 15 as the number; a byte that stands for none as its character
  // "N0CALL-9": the call without its fill, a dash, the SSID.
  std::string call_sign() const;
};
address_text read_address(const uint8_t* field);

// text as a message, a printed value or the listing shows it: control and 8-bit
// characters as \xHH, so that no text drives the terminal or breaks its line, but for
// the characters in kept, which pass as they are (the listing's GPS configuration
// string keeps its line ends and tabs).
std::string shown_text(std::string_view text, std::string_view kept = {});

// text with the escapes of a GPS configuration string written back as they are typed:
// a backslash as \\, a carriage return as \r, a line feed as \n, a tab as \t; every
// other byte as it is.
std::string escaped_text(std::string_view text);
