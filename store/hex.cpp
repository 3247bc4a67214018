// Intel HEX: taking a text apart into an image, and making one from an image.
#include "store/store.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t data_record = 0x00;
constexpr uint8_t end_record = 0x01;
constexpr uint8_t segment_record = 0x02; // extended segment address
constexpr uint8_t linear_record = 0x04;  // extended linear address
// The smallest record is these five bytes with no data, as in ":00000001FF".
constexpr size_t record_overhead = 5;    // count, address (2), type, checksum
constexpr int bytes_per_record = 16;
constexpr char digits[] = "0123456789ABCDEF";

// Gives -1 for anything but a hexadecimal digit. take_record tests every character with it first,
// so the -1 never gets into the shifts that build a byte.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One record: its bytes after the colon, count, address, type, data, checksum.
struct record {
  // The count is one byte, so 255 data bytes is the most a record can announce. The accessors
  // below mean something only after take_record has returned 0.
  uint8_t b[255 + record_overhead];
  size_t n;
  int count() const { return b[0]; }
  int address() const { return b[1] << 8 | b[2]; }
  uint8_t type() const { return b[3]; }
  const uint8_t* data() const { return b + 4; }
};

// Reads the record on one line (without its line end). Any fault is put into why.
int take_record(const char* line, size_t len, int number, record& r, char* why) {
  // Reads the first character unchecked, so len must be at least 1; parse_hex skips empty lines
  // before calling.
  if (line[0] != ':') {
    std::snprintf(why, why_size, "line %d: not an Intel HEX record (no ':' at its start)", number);
    return -1;
  }
  // Rounds down, so an odd digit is not noticed here but further on. The end record has 11
  // characters, which gives (11 - 1) / 2 = 5 pairs.
  const size_t pairs = (len - 1) / 2;
  // The characters are checked before the length, so a stray blank or letter is named itself
  // instead of showing up as an odd number of digits.
  for (size_t k = 1; k < len; ++k) {
    if (digit_value(line[k]) < 0) {
      const unsigned char c = static_cast<unsigned char>(line[k]);
      if (c > ' ' && c < 0x7F)
        std::snprintf(why, why_size, "line %d: '%c' is not a hexadecimal digit", number, c);
      else
        std::snprintf(why, why_size, "line %d: byte 0x%02X is not a hexadecimal digit", number, c);
      return -1;
    }
  }
  if ((len - 1) % 2 != 0) {
    std::snprintf(why, why_size, "line %d: an odd number of hexadecimal digits", number);
    return -1;
  }
  // Keeps the loop below within r.b, and guarantees that count, address, type and checksum are all
  // there to be read.
  if (pairs < record_overhead || pairs > sizeof r.b) {
    std::snprintf(why, why_size, "line %d: %s for a record", number,
                  pairs < record_overhead ? "too short" : "too long");
    return -1;
  }
  r.n = pairs;
  uint8_t sum = 0;
  for (size_t k = 0; k < pairs; ++k) {
    r.b[k] = static_cast<uint8_t>(digit_value(line[1 + 2 * k]) << 4 | digit_value(line[2 + 2 * k]));
    sum = static_cast<uint8_t>(sum + r.b[k]);
  }
  // Comes before the checksum test, so a line cut short is reported as lost data, not as a bad
  // checksum.
  if (static_cast<size_t>(r.count()) + record_overhead != pairs) {
    std::snprintf(why, why_size, "line %d: the record says %d data bytes but holds %zu", number,
                  r.count(), pairs - record_overhead);
    return -1;
  }
  // The checksum is chosen so that all bytes add up to 0 modulo 256. With FE in place of FF in
  // ":00000001FF" the sum is FF, and FE - FF gives the FF that the message asks for.
  if (sum != 0) {
    const uint8_t want = static_cast<uint8_t>(r.b[pairs - 1] - sum);
    std::snprintf(why, why_size, "line %d: bad checksum %02X (the record needs %02X)", number,
                  r.b[pairs - 1], want);
    return -1;
  }
  return 0;
}

// Stores a data record's bytes in f, each address once and within the image.
int take_data(const record& r, int number, image_file& f, bool* given, char* why) {
  // The whole range is judged before a byte is stored, which keeps the index a inside given and
  // f.bytes. Eight bytes at address 248 end at 255 and pass; sixteen would end at 263.
  const int last = r.address() + r.count() - 1;
  if (last > large_image - 1) {
    std::snprintf(why, why_size, "line %d: data for addresses %d to %d, beyond 255", number,
                  r.address(), last);
    return -1;
  }
  for (int k = 0; k < r.count(); ++k) {
    const int a = r.address() + k;
    // A second byte for an address is refused even if it equals the first. Bytes stored before the
    // clash stay in f.
    if (given[a]) {
      std::snprintf(why, why_size, "line %d: address %d given twice", number, a);
      return -1;
    }
    given[a] = true;
    f.bytes[a] = r.data()[k];
  }
  return 0;
}

// An extended address record: only a base of 0 is taken, which changes nothing. A
// segment base is the value times 16, so 1 to 15 put the data inside 0..255 but
// moved; a linear base is the value times 65536, always beyond.
int take_base(const record& r, int number, char* why) {
  if (r.count() != 2) {
    std::snprintf(why, why_size,
                  "line %d: an extended address record (type %02X) with %d data byte%s; it needs 2",
                  number, r.type(), r.count(), r.count() == 1 ? "" : "s");
    return -1;
  }
  const long value = r.data()[0] << 8 | r.data()[1];
  const long base = r.type() == segment_record ? value * 16 : value << 16;
  if (base == 0) return 0;
  // Only a segment base can get here: values 1 to 15 give 16 to 240, while 16 already gives 256.
  // The smallest linear base other than 0 is 65536.
  if (base < large_image)
    std::snprintf(why, why_size,
                  "line %d: an extended segment address record (type %02X) with base %ld; only a "
                  "base of 0 is taken",
                  number, r.type(), base);
  else
    std::snprintf(why, why_size,
                  "line %d: an extended address record (type %02X) pointing beyond 255", number,
                  r.type());
  return -1;
}

// What one record does to the image. 1 after the end-of-file record.
int take(const record& r, int number, image_file& f, bool* given, char* why) {
  switch (r.type()) {
  case data_record: return take_data(r, number, f, given, why);
  case end_record:
    // The 1 is what tells parse_hex that the file has ended; the address field of this record is
    // not looked at.
    if (r.count() == 0) return 1;
    std::snprintf(why, why_size, "line %d: an end-of-file record with data", number);
    return -1;
  case segment_record:
  case linear_record: return take_base(r, number, why);
  default:
    std::snprintf(why, why_size, "line %d: record type %02X has no place in an EEPROM image",
                  number, r.type());
    return -1;
  }
}

// The bytes given must be 0..127 or 0..255, with no gap.
int judge_coverage(const bool* given, image_file& f, char* why) {
  // Stays -1 when no data came, which keeps a file of nothing but an end record apart from one
  // holding address 0.
  int top = -1;
  for (int a = 0; a < large_image; ++a)
    if (given[a]) top = a;
  if (top < 0) {
    std::snprintf(why, why_size, "no data records");
    return -1;
  }
  // top itself is known to be given, so the search stops before it. A lone byte at 255 is
  // therefore reported as a gap at address 0.
  for (int a = 0; a < top; ++a) {
    if (!given[a]) {
      std::snprintf(why, why_size, "no byte for address %d (a gap)", a);
      return -1;
    }
  }
  if (top + 1 != small_image && top + 1 != large_image) {
    std::snprintf(why, why_size, "%d bytes (addresses 0 to %d); an image has 128 or 256 bytes",
                  top + 1, top);
    return -1;
  }
  // The size is set only once everything has passed. After a failure f.bytes may be partly
  // overwritten while f.size is as it was.
  f.size = top + 1;
  return 0;
}

} // namespace

// Needs no terminator after the text, since n alone bounds it. Records may come in any order,
// because given collects the addresses and the coverage is judged at the end.
int parse_hex(const char* text, size_t n, image_file& f, char* why) {
  bool given[large_image] = {};
  record r;
  bool ended = false;
  int number = 0;
  // A last line without a line end runs to n; at then becomes n + 1 and the loop stops. Empty
  // lines are counted, so the numbers in messages match those of an editor, and they are allowed
  // even after the end record.
  for (size_t at = 0; at < n;) {
    const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', n - at));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - text) : n;
    size_t len = end - at;
    if (len > 0 && text[at + len - 1] == '\r') --len;
    const char* line = text + at;
    at = end + 1;
    ++number;
    if (len == 0) continue;
    if (ended) {
      std::snprintf(why, why_size, "line %d: more after the end-of-file record", number);
      return -1;
    }
    if (take_record(line, len, number, r, why) != 0) return -1;
    const int t = take(r, number, f, given, why);
    if (t < 0) return -1;
    ended = t == 1;
  }
  if (!ended) {
    std::snprintf(why, why_size, "no end-of-file record");
    return -1;
  }
  return judge_coverage(given, f, why);
}

// Returns the length and writes no terminator. size must be a multiple of 16, as each record reads
// 16 bytes. A record takes 44 characters, so 256 bytes make 16 * 44 + 12 = 716, which out must
// have room for.
size_t format_hex(const uint8_t* bytes, int size, char* out) {
  size_t n = 0;
  auto put = [&](uint8_t b) {
    out[n++] = digits[b >> 4];
    out[n++] = digits[b & 0x0F];
  };
  for (int a = 0; a < size; a += bytes_per_record) {
    const uint8_t head[] = {bytes_per_record, static_cast<uint8_t>(a >> 8),
                            static_cast<uint8_t>(a & 0xFF), data_record};
    uint8_t sum = 0;
    out[n++] = ':';
    for (uint8_t b : head) {
      put(b);
      sum = static_cast<uint8_t>(sum + b);
    }
    for (int k = 0; k < bytes_per_record; ++k) {
      put(bytes[a + k]);
      sum = static_cast<uint8_t>(sum + bytes[a + k]);
    }
    // The negated sum brings the record's total to 0 modulo 256, as take_record demands. Sixteen
    // FF bytes at address 16 add up to 1010 in hexadecimal with the head, so 10 is left and F0 is
    // written.
    put(static_cast<uint8_t>(-sum));
    out[n++] = '\n';
  }
  std::memcpy(out + n, ":00000001FF\n", 12);
  return n + 12;
}
