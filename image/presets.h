// The texts the menu's commands store without asking for a value: the receiver
// set-up strings of N, R and Y, copied into gps_config with their zero byte, and the
// two digipeater paths P switches between. The settings by name store the same.
#pragma once

#include "image/image.h"

inline constexpr char garmin_gps[] = "$PGRMO,,2*75\r\n$PGRMO,GPGGA,1*20\r\n$PGRMO,GPVTG,1*24\r\n";
inline constexpr char sirf_gps[] = "$PSRF103,04,00,00,01*20\r\n$PSRF103,05,00,01,01*20\r\n";
inline constexpr char sony_gps[] = "@NC10000100\r\n";
static_assert(sizeof garmin_gps <= layout::gps_config_size &&
              sizeof sirf_gps <= layout::gps_config_size &&
              sizeof sony_gps <= layout::gps_config_size);

inline constexpr char new_eu_path[] = "RELAY";  // the New-EU paradigm's path
inline constexpr char new_n_path[] = "WIDE1-1"; // the New-N paradigm's path
