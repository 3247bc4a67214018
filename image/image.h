// The configuration image: the device's EEPROM as the programmer holds it.
//
// The device takes every setting from a fixed byte position of its EEPROM, so the
// image is at the same time the storage format. This header is the memory map of
// layout version 4, the only one the programmer handles: one named constant per
// field with its size beside it, the text limits and marker bits next to the bytes
// they govern. Every other file names positions through these constants.
//
// All values here are process-wide and live for the whole process; they are zero
// at start. Positions 0 to eeprom_size belong to the connected device; positions
// above it are never sent or received and keep whatever they held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// --- Byte map, layout version 4 ------------------------------------------------
inline constexpr int image_bytes = 256;  // room for the largest device
inline constexpr int layout_version = 4; // the only memver handled

inline constexpr int opaque_first = 0;  // bytes 0..6: carried, never interpreted
inline constexpr int opaque_size = 7;

inline constexpr int address_size = 7;  // six address characters + SSID byte
inline constexpr int address_chars = 6;
inline constexpr int source_call = 7;   // 6 bytes, address characters
inline constexpr int source_ssid = 13;  // 1 byte
inline constexpr int digi_path = 14;    // 7 bytes: address characters 14..19, SSID 20
inline constexpr char path_eu = 'R';    // first path character of the New-EU paradigm
inline constexpr char path_n = 'W';     // first path character of the New-N paradigm

inline constexpr int pp_rate = 21;          // 255: proportional pathing disabled
inline constexpr uint8_t pp_disabled = 255;
inline constexpr int comment_interval = 22;
inline constexpr int fast_rate = 23;        // seconds
inline constexpr int slow_rate = 24;        // minutes
inline constexpr int slow_speed = 25;       // knots
inline constexpr int fast_speed = 26;       // knots
inline constexpr int options = 27;          // option bits, below
inline constexpr int beacon_interval = 28;  // 0 selects SmartBeaconing
inline constexpr int txdelay = 29;          // flags
inline constexpr int symbol_table = 30;
inline constexpr int symbol_id = 31;

inline constexpr int comment = 32;          // 40 bytes: 39 characters + zero byte
inline constexpr int comment_size = 40;
inline constexpr int comment_max = 39;
inline constexpr int comment_end = comment + comment_max;  // 71: always a terminator

inline constexpr int gps_config = 72;       // 56 bytes: 55 raw bytes + zero byte
inline constexpr int gps_config_size = 56;
inline constexpr int gps_config_max = 55;
inline constexpr int gps_config_end = gps_config + gps_config_max;  // 127

inline constexpr int status_text = 128;     // 128 bytes: 127 characters + zero byte
inline constexpr int status_text_size = 128;
inline constexpr int status_text_max = 127;
inline constexpr int status_text_end = status_text + status_text_max;  // 255

// --- Address encoding ------------------------------------------------------------
inline constexpr uint8_t address_fill = 0x40;  // the shifted blank
inline constexpr uint8_t ssid_none = 0x60;     // the shifted digit 0

// --- Option bits (byte 27) -------------------------------------------------------
inline constexpr uint8_t option_cse_spd = 0x01;  // bit 0: course and speed are sent
inline constexpr uint8_t option_alt = 0x04;      // bit 2: the altitude is sent

// --- Comment marker bits (bit 7 of bytes 32 and 33) ------------------------------
inline constexpr uint8_t marker_bit = 0x80;
inline constexpr int comment_room = 43;     // characters the device can send
inline constexpr int cse_spd_size = 7;      // characters course and speed take
inline constexpr int alt_size = 10;         // characters the altitude takes

// --- Device sizes ------------------------------------------------------------------
inline constexpr uint8_t small_eeprom_top = 127;  // the four-byte identification
inline constexpr uint8_t large_eeprom_top = 255;  // a device with a status text

// --- Process-wide state ----------------------------------------------------------
extern std::array<uint8_t, image_bytes> ee_data;
extern uint8_t eeprom_size;      // highest valid address: 127 or 255
extern int8_t tversion;          // software version from the identification
extern int8_t tmemver;           // layout version from the identification
extern uint8_t sb_enabled;       // 1 when beacon_interval is 0
extern int8_t cse_spd_enabled;   // cse_spd_size when option bit 0 is set, else 0
extern int8_t alt_enabled;       // alt_size when option bit 2 is set, else 0

// The image holds a status text exactly when the device has 256 bytes.
inline bool has_status_text() { return eeprom_size == large_eeprom_top; }
