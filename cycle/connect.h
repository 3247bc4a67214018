// Reaching the device: the port opened, the device woken and its image read, with
// the lines the user sees on the way. The cycle and the one-shot commands share it.
#pragma once

#include "cycle/speeds.h"
#include "image/image.h"
#include "link/protocol.h"

inline constexpr int handshake_retries = 10; // eleven attempts in all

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

// How far connect_device (or wake_device_up) got.
enum class reached {
  image,        // the device is in programming mode and its image is read (by
                // wake_device_up: not read, all zero, of the device's size)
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
reached connect_device(const char* path, speed_plan& speeds, caller who, connection& c);

// connect_device up to the read: c's image is all zero, of the device's size, for the
// caller to read what it needs of it with read_current.
reached wake_device_up(const char* path, speed_plan& speeds, caller who, connection& c);

// "Reading current eeprom contents...", then the addresses of at read into c's image.
// False after the report ("Error reading eeprom contents: ...", unless the program
// must end).
bool read_current(connection& c, const address_set& at);
// The same, with the addresses of to_text_end read only as far as their text's end (see
// read_addresses); read is given the addresses read.
bool read_current(connection& c, const address_set& at, const address_set& to_text_end,
                  address_set& read);

// Reads the addresses of at (the whole image when not given) once more and compares
// them with held, what the device holds there as far as the program knows: as first
// read, or as last written. True when the two agree. A byte misread once (line noise)
// would otherwise be written back into the EEPROM by the next change, or printed as
// the device's; on a difference its first address and both values are reported, and
// nothing may be written.
bool read_agrees(connection& c, const image& held, const char* held_as);
bool read_agrees(connection& c, const image& held, const char* held_as, const address_set& at);
