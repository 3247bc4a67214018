// A session with the device: the port opened, the device woken and its image read (once,
// and a second time to compare), the chosen bytes written and verified, with the lines
// the user sees on the way. The cycle's menu and the one-shot commands both stand on it,
// and it stands on neither.
#pragma once

#include "cycle/speeds.h"
#include "image/image.h"
#include "link/protocol.h"
#include "store/store.h"

inline constexpr int handshake_retries = 10; // eleven attempts in all

// Why a socket:// port was tried at one speed alone, after "No programmable Pinfinch
// found at N baud".
inline constexpr char one_speed_note[] =
    "the only speed tried: a socket:// port stays at its server's speed, which --speed names";

// The port, the device's identity and its image, for one cycle or one-shot command.
// The port gives itself back (leave sequence, close) when the connection goes.
struct connection {
  serial_port port;
  device_identity id;
  image img;
};

// Who reaches the device, and so how: the cycle asks the user to connect it and
// retries a device of another layout as any other failed attempt; a one-shot command
// asks nothing, stops at the first reply of another layout (retrying cannot help),
// takes only the sizes an image file has, and says what failed in its own form,
// "pinfinch: PORT: why".
enum class caller { cycle, one_shot };

// How far reach_and_read (or reach) got.
enum class reached {
  image,        // the device is in programming mode and its image is read (by
                // reach: not read, all zero, of the device's size)
  no_port,      // the port could not be opened; reported
  no_device,    // the eleventh attempt failed, or the program must end
  other_layout, // one-shot: the device has another memory layout
  other_size,   // one-shot: the device has neither 128 nor 256 bytes
  no_image,     // the read failed; reported unless the program must end
};

// Opens path at the next speed of speeds, with the line "Trying N baud." once the
// opening got as far as the speed. The port is closed, errno kept, when it failed.
opening open_port(const char* path, speed_plan& speeds);

// One handshake on port: its identification line, and "Cannot handle this memver!"
// for another layout version. id is changed only by a well-formed reply.
handshake identify_device(serial_port& port, device_identity& id);

// "Initializing serial port...", the opening, the prompt to connect the device and
// the wait for Enter (for the cycle), the handshake attempts, and "Reading current
// eeprom contents..." and the read into c. What stays open in c on a failure is given
// back when c goes.
reached reach_and_read(const char* path, speed_plan& speeds, caller who, connection& c);

// reach_and_read up to the read: c's image is all zero, of the device's size, for the
// caller to read what it needs of it with read_first.
reached reach(const char* path, speed_plan& speeds, caller who, connection& c);

// "Reading current eeprom contents...", then addresses read into c's image.
// False after the report ("Error reading eeprom contents: ...", unless the program
// must end).
bool read_first(connection& c, const address_set& addresses);
// The same, with the addresses of to_text_end read only as far as their text's end (see
// read_addresses); read is given the addresses read.
bool read_first(connection& c, const address_set& addresses, const address_set& to_text_end,
                address_set& read);

// Reads addresses (the whole image when not given) once more and compares
// them with held, what the device holds there as far as the program knows: as first
// read, or as last written. True when the two agree. A byte misread once (line noise)
// would otherwise be written back into the EEPROM by the next change, or printed as
// the device's; on a difference its first address and both values are reported, and
// nothing may be written.
bool read_again(connection& c, const image& held, const char* held_as);
bool read_again(connection& c, const image& held, const char* held_as,
                const address_set& addresses);

// Writes the whole image to the device (the menu's write-back) or only its bytes at the
// addresses (a one-shot command), "Writing eeprom contents..." first. A first
// interrupt lets the write run to its end; a failure is reported ("Error writing eeprom"),
// and a write stopped by a second interrupt says what the device holds and how to make it
// whole: the menu's next change writes every byte, a one-shot command run again writes the
// bytes that still differ. False when it failed or the program must end before it began.
bool write_image(serial_port& port, const image& img);
bool write_image(serial_port& port, const image& img, const address_set& addresses);

namespace exit_status {
inline constexpr int done = 0;
inline constexpr int failed = 1;  // the device or a transfer; for compare: they differ
inline constexpr int refused = 2; // a usage error, a file, or a device of another size
} // namespace exit_status

// The steps of the one-shot commands.

// Reads the image file into f, or into img as an image of the file's size; false after
// the complaint.
bool load_or_complain(const char* file, image_file& f);
bool load_or_complain(const char* file, image& img);

// Opens the port at the speeds of speeds, wakes the device and reads its whole image
// into c. False after the failure has been reported; the device is given back when c
// goes.
bool reach_and_read_or_say_why(const char* port, speed_plan& speeds, connection& c);

// reach_and_read_or_say_why up to the read: c's image is all zero, of the device's size, for the
// command to read what it needs (read_first).
bool reach_or_say_why(const char* port, speed_plan& speeds, connection& c);

// Writes the bytes of want at addresses onto the device of c (nothing when addresses
// is empty), then reads check back into c's image and compares it with want there. A
// byte of check that differs is a verification failure, unless it is outside addresses and
// missed is given: it then goes into *missed (a byte not written, which the device does
// not hold as want has it), and the write is not noted as checked while any is missed.
// The exit status, after the report of a failure.
int write_and_verify(connection& c, const image& want, const address_set& addresses,
                     const address_set& check, address_set* missed = nullptr);

// What a dry run says on standard output, whatever else it says.
extern const char dry_run_line[];
