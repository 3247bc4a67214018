// Field encoders: typed text into the bytes of one field of an image.
//
// Each works on its text in place before copying it into the image: set_call
// upper-cases it, set_comment cuts it and sets the marker bits in it, set_status
// cuts it, set_gpsconfig converts its escapes and cuts it. The storage behind a
// non-empty text must span at least the field's size (40, 56 or 128 bytes), since
// the terminator is written at the cut offset whether or not the text reaches it.
// Nothing here fails.
#pragma once

#include <cstddef>

#include "image/image.h"

// Encodes a call sign with optional "-SSID" into the seven bytes from pos: "-10" to
// "-15" as the SSIDs 10 to 15, any other SSID text by its first character. A non-zero
// flag sets bit 0 of the SSID byte.
void set_call(image& img, char* text, int pos, int flag);

// Stores the comment from byte 32 and derives its marker bits from the room that
// course/speed and the altitude take, as the image's option bits say. text may be the
// image's own comment field.
void set_comment(image& img, char* text);

// Sets the comment's marker bits (bit 7 of bytes 32 and 33) as set_comment derives them
// for the stored comment and the option bits img holds, and clears those the rule does
// not give; nothing else changes, an unterminated comment's bytes and terminator
// included.
void mark_comment(image& img);

// Stores the status text from byte 128.
void set_status(image& img, char* text);

// Converts \\ \t \r \n escapes and stores the result from byte 72.
void set_gpsconfig(image& img, char* text);

// The byte the escape "\\c" stands for (c is t, r, n or a backslash), or 0 when
// "\\c" is no escape, and set_gpsconfig keeps both characters as they stand.
char escaped(char c);

// The bytes text comes to once its escapes are converted, as set_gpsconfig converts
// them: more than gps_config_max, and set_gpsconfig cuts it. text is not changed.
size_t gps_config_length(const char* text);
