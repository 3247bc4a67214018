// Image files: the only code that reads and writes them.
//
// An image file holds a device's whole EEPROM, 128 or 256 bytes, in one of two
// formats, chosen by the file's name:
// - a name ending in .hex or .eep (in any letter case) is Intel HEX, the format
//   microcontroller tool chains use for EEPROM images: data records (type 00) and
//   one end-of-file record (01), every checksum checked, every address within
//   0..255, each byte given exactly once and no gap, so that the bytes are 0..127
//   or 0..255. Extended address records (02, 04) are taken only with a base of 0.
//   Lines may end in CR LF; empty lines are skipped. Written as 16 bytes a record.
// - any other name is the raw image: exactly 128 or 256 bytes, nothing else (the
//   format pinfinch-sim --file keeps).
//
// A file is written atomically: a new file in the same folder, flushed to disk and
// renamed over the name, so that the name holds either the old file or the complete
// new one. The new file has no name while it is written where the file system allows
// it; elsewhere it is ".NAME.pinfinch-PID-N" beside NAME, and one that a killed save
// left is removed by the next save to NAME (store/replace.h). On failure the new file
// is removed. A name that is a symbolic link is followed: the file at its end is
// replaced in its own folder (created, when the link points nowhere), and the link
// stays. Only a regular file is replaced, and no device (a serial port given by
// mistake) is read.
//
// Every function returns 0 or -1; after -1, why holds what is wrong, in a few
// words without the path ("Is a directory", "line 3: bad checksum ..."), for the
// caller to print after the file's name. why has room for why_size bytes.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Set from a signal handler: a read of a file that waits for its bytes (a FIFO, a pipe)
// gives up at once, -1 with errno EINTR, even when the signal came just before the wait
// began. A regular file is read whole whatever comes.
extern volatile std::sig_atomic_t file_stop;

inline constexpr size_t why_size = 160;
inline constexpr int small_image = 128;
inline constexpr int large_image = 256;

// The bytes of an image file.
struct image_file {
  uint8_t bytes[large_image];
  int size; // 128 or 256 after a load
};

// Whether path names an Intel HEX file (.hex or .eep at its end).
bool is_hex_name(const char* path);

// Reads the image in path, in the format its name gives. A FIFO or a pipe is read to its
// end, for as long as its writer takes (until file_stop is set).
int load_image(const char* path, image_file& f, char* why);

// Reads the whole text file at path, at most max bytes, into text; its length goes
// into n. Only a regular file is read (a FIFO is refused at once, not waited on), and
// no longer one.
int load_text(const char* path, char* text, size_t max, size_t& n, char* why);

// Takes n bytes of Intel HEX text apart into f.
int parse_hex(const char* text, size_t n, image_file& f, char* why);

// The longest Intel HEX text format_hex makes: 16 records of 16 bytes, each
// ":10AAAA00" + 32 digits + checksum + line feed, and the end-of-file record.
inline constexpr size_t hex_text_max = 16 * 44 + 12;

// Writes size bytes as Intel HEX text into out (room for hex_text_max); the length.
size_t format_hex(const uint8_t* bytes, int size, char* out);

// Checks, without changing anything, that path can be written: it is not a folder,
// and its folder (that of the file its links lead to) takes a new file.
int check_writable(const char* path, char* why);

// Writes size bytes (128 or 256) into path atomically, in the format its name gives.
int save_image(const char* path, const uint8_t* bytes, int size, char* why);
