// Reaching the device: the port opened, the device woken and its image read, with
// the lines the user sees on the way. The cycle and the one-shot commands share it.
#pragma once

#include "cycle/speeds.h"
#include "image/image.h"
#include "link/link.h"

inline constexpr int handshake_retries = 10;  // eleven attempts in all

// The port, the device's identity and its image, for one cycle or one-shot command.
// The port gives itself back (leave sequence, close) when the connection goes.
struct connection {
  serial_port port;
  device_identity id;
  image img;
};

// How far connect_device got.
enum class reached {
  image,       // the device is in programming mode and its image is read
  no_port,     // the port could not be opened; reported
  no_device,   // the eleventh attempt failed, or the program must end
  other_size,  // only_file_sizes: the device has neither 128 nor 256 bytes
  no_image,    // the read failed; reported unless the program must end
};

// Opens path at the next speed of speeds, with the line "Trying N baud." once the
// opening got as far as the speed. A closed port, errno kept, when it failed.
serial_port open_port(const char* path, speed_plan& speeds);

// One handshake on port: its identification line, and "Cannot handle this memver!"
// for another layout version. id is changed only by a well-formed reply.
handshake identify_device(serial_port& port, device_identity& id);

// "Initializing serial port...", the opening, the prompt to connect the device and
// the wait for Enter (when ask_for_device), the handshake attempts, and
// "Reading current eeprom contents..." and the read into c. What stays open in c on
// a failure is given back when c goes.
reached connect_device(const char* path, speed_plan& speeds, bool ask_for_device,
                       bool only_file_sizes, connection& c);
