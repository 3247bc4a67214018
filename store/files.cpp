// Image files on disk: reading one whole, checking that one can be written, and
// writing one atomically.
#include "store/store.h"

#include "store/replace.h"

#include "system/error_words.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

volatile std::sig_atomic_t file_stop = 0;

namespace {

// An Intel HEX file of an image is under a kilobyte; this leaves room for one
// record per byte, CR LF line ends and empty lines, and refuses anything larger
// before it is taken apart.
constexpr size_t hex_file_max = 64 * 1024;
char file_text[hex_file_max + 1];

void put_errno(char* why, const char* what, int e) {
  if (what[0] == '\0')
    std::snprintf(why, why_size, "%s", error_text(e));
  else
    std::snprintf(why, why_size, "%s: %s", what, error_text(e));
}

// What stands where a regular file was asked for, in a few words.
void put_not_regular(char* why, file_kind k) {
  if (k == file_kind::folder)
    put_errno(why, "", EISDIR);
  else if (k == file_kind::fifo)
    std::snprintf(why, why_size, "a FIFO, not a regular file");
  else
    std::snprintf(why, why_size, "not a regular file");
}

int load_raw(const char* path, image_file& f, char* why) {
  bool longer = false;
  const long n = read_whole(path, reinterpret_cast<char*>(f.bytes), large_image, &longer);
  if (n < 0) {
    put_errno(why, "", errno);
    return -1;
  }
  if (longer) {
    std::snprintf(why, why_size, "more than 256 bytes; an image has 128 or 256 bytes");
    return -1;
  }
  if (n != small_image && n != large_image) {
    std::snprintf(why, why_size, "%ld bytes; an image has 128 or 256 bytes", n);
    return -1;
  }
  f.size = static_cast<int>(n);
  return 0;
}

int load_hex(const char* path, image_file& f, char* why) {
  bool longer = false;
  const long n = read_whole(path, file_text, hex_file_max, &longer);
  if (n < 0) {
    put_errno(why, "", errno);
    return -1;
  }
  if (longer) {
    std::snprintf(why, why_size, "more than %zu bytes, too long for an image", hex_file_max);
    return -1;
  }
  return parse_hex(file_text, static_cast<size_t>(n), f, why);
}

// Only a regular file is replaced: renaming over a folder fails, and over a device
// (/dev/null, a port) it would put a plain file in the device's place.
int refuse_replacing(const char* path, char* why) {
  const file_kind k = kind_of(path);
  if (k == file_kind::none || k == file_kind::regular) return 0;
  if (k == file_kind::folder)
    put_errno(why, "", EISDIR);
  else
    std::snprintf(why, why_size, "not a regular file, which a save would replace");
  return -1;
}

// Opening a serial port given as a file by mistake could wait for its carrier, and
// reading one waits for bytes: no device is read as a file. A pipe may be.
int refuse_device(const char* path, char* why) {
  if (kind_of(path) == file_kind::device) {
    std::snprintf(why, why_size, "a device, not a file");
    return -1;
  }
  return 0;
}

} // namespace

bool is_hex_name(const char* path) {
  const size_t n = stored_length(path);
  if (n < 4) return false;
  const char* end = path + n - 4;
  auto ends_in = [end](const char* ext) {
    for (int i = 0; i < 4; ++i)
      if (std::tolower(static_cast<unsigned char>(end[i])) != ext[i]) return false;
    return true;
  };
  return ends_in(".hex") || ends_in(".eep");
}

int load_image(const char* path, image_file& f, char* why) {
  if (refuse_device(path, why) != 0) return -1;
  return is_hex_name(path) ? load_hex(path, f, why) : load_raw(path, f, why);
}

int load_text(const char* path, char* text, size_t max, size_t& n, char* why) {
  if (refuse_device(path, why) != 0) return -1;
  bool longer = false;
  file_kind found = file_kind::regular;
  const long r = read_whole(path, text, max, &longer, &found);
  if (r < 0) {
    if (found != file_kind::regular)
      put_not_regular(why, found);
    else
      put_errno(why, "", errno);
    return -1;
  }
  if (longer) {
    std::snprintf(why, why_size, "more than %zu bytes, too long for a settings file", max);
    return -1;
  }
  n = static_cast<size_t>(r);
  return 0;
}

int check_writable(const char* path, char* why) {
  std::string target;
  if (save_target(path, target) != 0) {
    put_errno(why, "", errno);
    return -1;
  }
  if (refuse_replacing(target.c_str(), why) != 0) return -1;
  if (can_create_beside(target) != 0) {
    put_errno(why, "cannot create a file in its folder", errno);
    return -1;
  }
  return 0;
}

int save_image(const char* path, const uint8_t* bytes, int size, char* why) {
  char hex[hex_text_max];
  const bool as_hex = is_hex_name(path);
  const size_t n = as_hex ? format_hex(bytes, size, hex) : static_cast<size_t>(size);
  const char* text = as_hex ? hex : reinterpret_cast<const char*>(bytes);

  // Through a link the file at its end is replaced, in its own folder, and the link
  // stays, as editors that write through links do.
  std::string target;
  if (save_target(path, target) != 0) {
    put_errno(why, "", errno);
    return -1;
  }
  if (refuse_replacing(target.c_str(), why) != 0) return -1;
  const char* step = "";
  if (replace_file(target, text, n, &step) != 0) {
    put_errno(why, step, errno);
    return -1;
  }
  return 0;
}
