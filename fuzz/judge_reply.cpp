// judge_reply, the handshake's judging of an identification reply, over arbitrary
// replies of any length. The fuzz input is the reply itself, in libFuzzer's own block
// of exactly that size, so a read past the reply is a memory fault.
//
// Accepted (0) is only a reply of 4 or 5 bytes that begins "PF" and names layout
// version 4. A well-formed reply (a five-byte one with a highest address of at least
// 127, since every setting lives at or below 127) stores its values and prints the
// identification line, whatever its layout version; anything else is refused with
// nothing changed and nothing printed.
#include <string>

#include "fuzz/fuzz.h"
#include "image/image.h"
#include "link/link.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  capture_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Values no reply of this input could give, where that matters: marks left by an
  // earlier device.
  const int8_t old_version = static_cast<int8_t>(size > 2 ? ~data[2] : 0x33);
  const int8_t old_memver = static_cast<int8_t>(size > 3 ? ~data[3] : 0x44);
  const uint8_t old_size = static_cast<uint8_t>(size > 4 ? ~data[4] : 0x55);
  tversion = old_version;
  tmemver = old_memver;
  eeprom_size = old_size;

  begin_capture();
  const int result = judge_reply(data, size);
  const std::string printed = end_capture();

  const bool well_formed = (size == 4 || (size == 5 && data[4] >= small_eeprom_top)) &&
                          data[0] == 'P' && data[1] == 'F';
  if (!well_formed) {
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(tversion == old_version && tmemver == old_memver && eeprom_size == old_size);
    FUZZ_CHECK(printed.empty());
    return 0;
  }
  const int8_t version = static_cast<int8_t>(data[2]);
  const int8_t memver = static_cast<int8_t>(data[3]);
  FUZZ_CHECK(tversion == version && tmemver == memver);
  FUZZ_CHECK(eeprom_size == (size == 5 ? data[4] : small_eeprom_top));
  FUZZ_CHECK(result == (memver == layout_version ? 0 : 1));
  char line[80];
  std::snprintf(line, sizeof line, "Pinfinch ver: %d memver: %d in programming mode\n", version,
                memver);
  std::string want = line;
  if (memver != layout_version) want += "Cannot handle this memver!\n";
  FUZZ_CHECK(printed == want);
  return 0;
}
