// The two screens: the configuration listing shown before every command, and the
// help screen. Both write through the buffered standard output stream.
#pragma once

#include "image/image.h"

#include <span>

// Screens are framed by rules of 76 asterisks; dashes part a heading from its body.
inline constexpr char asterisk_rule[] =
    "****************************************************************************";
inline constexpr char dash_rule[] =
    "----------------------------------------------------------------------------";
static_assert(sizeof asterisk_rule - 1 == 76 && sizeof dash_rule - 1 == 76);

// Shows the listing of img, as the device identified itself, on a port at speed.
// Changes nothing: the caller tidies the image first (normalize), so that the
// comment shows without its marker bits. A text never runs past its field. Does not
// flush.
void print_content(const image& img, const device_identity& id, int speed);

// The settings part of the listing alone, from the source address line to the
// altitude line.
void print_settings(const image& img);

// A command of the menu that is no setting, as the help screen shows it: "K   HELP",
// in the place rank gives it among every command (the settings' own from their rows).
struct help_line {
  char key;
  const char* help;
  int rank;
};

// Shows the command keys, the settings' from the table of settings (the status text's
// only with_status_text) and those of commands, and waits for one line; at end of
// input it returns at once, and so does every later call.
void print_menu(bool with_status_text, std::span<const help_line> commands);
