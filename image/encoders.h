// Field encoders: typed text into the bytes of one image field.
//
// Each works on its text in place before copying it into ee_data: set_call
// upper-cases it, set_comment cuts it and sets the marker bits in it, set_status
// cuts it, set_gpsconfig converts its escapes and cuts it. The storage behind a
// non-empty text must span at least the field's size (40, 56 or 128 bytes), since
// the terminator is written at the cut offset whether or not the text reaches it.
// Nothing here fails.
#pragma once

// Encodes a call sign with optional "-SSID" into the seven bytes from pos.
// A non-zero flag sets bit 0 of the SSID byte.
void set_call(char* text, int pos, int flag);

// Stores the comment from byte 32 and derives its marker bits from
// cse_spd_enabled and alt_enabled. text may be the image's own comment field.
void set_comment(char* text);

// Stores the status text from byte 128.
void set_status(char* text);

// Converts \\ \t \r \n escapes and stores the result from byte 72.
void set_gpsconfig(char* text);
