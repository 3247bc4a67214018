// judge_reply, the handshake's judging of an identification reply, over arbitrary
// replies of any length. The fuzz input is the reply itself, in libFuzzer's own block
// of exactly that size, so a read past the reply is a memory fault.
//
// Accepted (programming) is only a reply of 4 or 5 bytes that begins "PF" and names
// layout version 4. A well-formed reply (a five-byte one with a highest address of at
// least 127, since every setting lives at or below 127) gives its values, whatever its
// layout version (other_layout); anything else is refused (no_reply) with the
// identity unchanged. The link prints nothing, whatever the reply.
#include <string>

#include "fuzz/fuzz.h"
#include "image/image.h"
#include "link/protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  capture_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Values no reply of this input could give, where that matters: marks left by an
  // earlier device.
  const int8_t old_version = static_cast<int8_t>(size > 2 ? ~data[2] : 0x33);
  const int8_t old_memver = static_cast<int8_t>(size > 3 ? ~data[3] : 0x44);
  const int old_size = size > 4 ? static_cast<uint8_t>(~data[4]) + 1 : 0x55;
  device_identity id{old_version, old_memver, old_size};

  begin_capture();
  const handshake result = judge_reply(data, size, id);
  const std::string printed = end_capture();
  FUZZ_CHECK(printed.empty());

  const bool well_formed =
      (size == 4 || (size == 5 && data[4] >= 127)) && data[0] == 'P' && data[1] == 'F';
  if (!well_formed) {
    FUZZ_CHECK(result == handshake::no_reply);
    FUZZ_CHECK(id.version == old_version && id.memver == old_memver && id.size == old_size);
    return 0;
  }
  const int8_t version = static_cast<int8_t>(data[2]);
  const int8_t memver = static_cast<int8_t>(data[3]);
  FUZZ_CHECK(id.version == version && id.memver == memver);
  FUZZ_CHECK(id.size == (size == 5 ? data[4] + 1 : 128));
  FUZZ_CHECK(result == (memver == 4 ? handshake::programming : handshake::other_layout));
  return 0;
}
