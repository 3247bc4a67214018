// The configuration image: the device's EEPROM as the programmer holds it.
//
// The device takes every setting from a fixed byte position of its EEPROM, so the
// image is at the same time the storage format. Namespace layout is the memory map of
// layout version 4, the only one the programmer handles: one named constant per
// field with its size beside it, the text limits and marker bits next to the bytes
// they govern. Every other file names positions through these constants.
//
// An image is a value: 256 bytes of room and the number of them that belong to the
// connected device (128 or 256; a device may report another top address, and then
// has that many bytes plus one). Bytes from size() up are never sent or received.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace layout {

inline constexpr int version = 4;      // the only memver handled
inline constexpr int room = 256;       // bytes an image has room for
inline constexpr int small_size = 128; // a device without a status text
inline constexpr int large_size = 256; // a device with a status text

inline constexpr int opaque = 0; // bytes 0..6: the device's own, carried unread
inline constexpr int opaque_size = 7;

inline constexpr int address_size = 7; // six address characters + SSID byte
inline constexpr int address_chars = 6;
inline constexpr int source_call = 7;  // 6 bytes, address characters
inline constexpr int source_ssid = 13; // 1 byte
inline constexpr int digi_path = 14;   // 7 bytes: address characters 14..19, SSID 20
inline constexpr char path_eu = 'R';   // first path character of the New-EU paradigm
inline constexpr char path_n = 'W';    // first path character of the New-N paradigm

inline constexpr int pp_rate = 21; // 255: proportional pathing disabled
inline constexpr uint8_t pp_disabled = 255;
inline constexpr int pp_rate_max = 5; // a greater rate typed disables it
inline constexpr int comment_interval = 22;
inline constexpr int fast_rate = 23;       // seconds
inline constexpr int slow_rate = 24;       // minutes
inline constexpr int slow_speed = 25;      // knots
inline constexpr int fast_speed = 26;      // knots
inline constexpr int options = 27;         // option bits, below
inline constexpr int beacon_interval = 28; // 0 selects SmartBeaconing
inline constexpr int txdelay = 29;         // flags
inline constexpr int symbol_table = 30;
inline constexpr int symbol_id = 31;

inline constexpr int comment = 32; // 40 bytes: 39 characters + zero byte
inline constexpr int comment_size = 40;
inline constexpr int comment_max = 39;
inline constexpr int comment_end = comment + comment_max; // 71: always a terminator

inline constexpr int gps_config = 72; // 56 bytes: 55 raw bytes + zero byte
inline constexpr int gps_config_size = 56;
inline constexpr int gps_config_max = 55;
inline constexpr int gps_config_end = gps_config + gps_config_max; // 127

inline constexpr int status_text = 128; // 128 bytes: 127 characters + zero byte
inline constexpr int status_text_size = 128;
inline constexpr int status_text_max = 127;
inline constexpr int status_text_end = status_text + status_text_max; // 255

// Address encoding: characters shifted left by one bit.
inline constexpr uint8_t address_fill = 0x40; // the shifted blank
inline constexpr uint8_t ssid_none = 0x60;    // the shifted digit 0

// Option bits (byte 27).
inline constexpr uint8_t option_cse_spd = 0x01; // bit 0: course and speed are sent
inline constexpr uint8_t option_alt = 0x04;     // bit 2: the altitude is sent

// Comment marker bits (bit 7 of bytes 32 and 33).
inline constexpr uint8_t marker_bit = 0x80;
inline constexpr int comment_room = 43; // characters the device can send
inline constexpr int cse_spd_size = 7;  // characters course and speed take
inline constexpr int alt_size = 10;     // characters the altitude takes

} // namespace layout

// What course/speed and the altitude take of the comment's room: 7 or 0 and 10 or 0,
// as the option bits say. The comment encoder derives the marker bits from it.
struct extension_sizes {
  int cse_spd = 0;
  int alt = 0;
};

constexpr extension_sizes extensions_of(uint8_t options) {
  return {(options & layout::option_cse_spd) != 0 ? layout::cse_spd_size : 0,
          (options & layout::option_alt) != 0 ? layout::alt_size : 0};
}

// The SSID byte for an SSID of 0 to 15 (0x60 plus twice the SSID), bit 0 clear.
constexpr uint8_t ssid_byte(int ssid) {
  return static_cast<uint8_t>(layout::ssid_none + 2 * ssid);
}

class image {
public:
  image() = default;
  // All zero, size bytes of which belong to the device (1..256).
  explicit image(int size) : size_(size) {}

  int size() const { return size_; }
  // The image holds a status text exactly when the device has 256 bytes.
  bool has_status_text() const { return size_ == layout::large_size; }

  uint8_t& operator[](int address) { return bytes_[static_cast<size_t>(address)]; }
  uint8_t operator[](int address) const { return bytes_[static_cast<size_t>(address)]; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  // A text field, from its first byte.
  char* text(int pos) { return reinterpret_cast<char*>(&bytes_[static_cast<size_t>(pos)]); }
  const char* text(int pos) const {
    return reinterpret_cast<const char*>(&bytes_[static_cast<size_t>(pos)]);
  }

  // The derived values, computed from the image whenever they are asked for.
  bool smart_beaconing() const { return bytes_[layout::beacon_interval] == 0; }
  bool sends_cse_spd() const { return (bytes_[layout::options] & layout::option_cse_spd) != 0; }
  bool sends_alt() const { return (bytes_[layout::options] & layout::option_alt) != 0; }
  extension_sizes extensions() const { return extensions_of(bytes_[layout::options]); }
  // A path's paradigm is told by its first character alone (bit 0 of the byte drops out).
  char path_first() const { return static_cast<char>(bytes_[layout::digi_path] >> 1); }

  bool operator==(const image&) const = default;

private:
  std::array<uint8_t, layout::room> bytes_{};
  int size_ = 0;
};

// Addresses of an image: the bytes a transfer moves or a setting lives in. Transfers go
// through them in ascending order.
class address_set {
public:
  address_set() = default;
  // Every address from 0 to size - 1: a whole image of size bytes.
  static address_set whole(int size) { return range(0, size); }
  // count addresses from first, as far as the image's room goes.
  static address_set range(int first, int count) {
    address_set s;
    s.add(first, count);
    return s;
  }

  void add(int first, int count) {
    for (int a = first; a < first + count && a < layout::room; ++a)
      if (a >= 0) bits_.set(static_cast<size_t>(a));
  }
  void add(const address_set& other) { bits_ |= other.bits_; }
  void remove(int address) { bits_.reset(static_cast<size_t>(address)); }
  // Only the addresses below size: those a device of size bytes has.
  address_set below(int size) const { return *this & whole(size); }

  bool has(int address) const {
    return address >= 0 && address < layout::room && bits_.test(static_cast<size_t>(address));
  }
  int count() const { return static_cast<int>(bits_.count()); }
  bool empty() const { return bits_.none(); }
  bool operator==(const address_set&) const = default;
  friend address_set operator&(address_set a, const address_set& b) {
    a.bits_ &= b.bits_;
    return a;
  }

private:
  std::bitset<layout::room> bits_;
};

// The addresses at which a and b differ, among those of addresses.
address_set differing(const image& a, const image& b, const address_set& addresses);

// Clears the comment's marker bits (bit 7 of bytes 32 and 33), which are for the device
// and no part of the text; nothing else changes.
void clear_marker_bits(image& img);

// Tidies the image before it is shown: clears the comment's marker bits (the
// write-back derives them afresh) and writes the terminators at the text fields' last
// bytes (71, 127, and 255 on a 256-byte device), so that no text runs past its field.
// Nothing else changes.
void normalize(image& img);

// What the device said of itself in its identification.
struct device_identity {
  int8_t version = 0; // software version, shown signed
  int8_t memver = 0;  // memory-layout version; only layout::version is handled
  int size = 0;       // EEPROM bytes: the top address reported, plus one
};
