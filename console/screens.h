// The two screens: the configuration listing shown before every command, and the
// help screen. Both write through the buffered standard output stream.
#pragma once

// Screens are framed by rules of 76 asterisks; dashes part a heading from its body.
inline constexpr char asterisk_rule[] =
    "****************************************************************************";
inline constexpr char dash_rule[] =
    "----------------------------------------------------------------------------";
static_assert(sizeof asterisk_rule - 1 == 76 && sizeof dash_rule - 1 == 76);

// Shows the listing of ee_data. Recomputes sb_enabled, cse_spd_enabled and
// alt_enabled from the image, clears the comment's marker bits and writes the
// terminators of the text fields (bytes 71, 127, and 255 on a 256-byte device).
// Does not flush.
void print_content();

// The settings part of the listing alone, from the source address line to the
// altitude line, with the same effects on the image and the derived values.
void print_settings();

// Shows the command keys and waits for Enter. Returns the first character of the
// line that ended the wait, or EOF at end of input (at once ever after).
int print_menu();
