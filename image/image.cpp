#include "image/image.h"

std::array<uint8_t, image_bytes> ee_data{};
uint8_t eeprom_size = 0;
int8_t tversion = 0;
int8_t tmemver = 0;
uint8_t sb_enabled = 0;
int8_t cse_spd_enabled = 0;
int8_t alt_enabled = 0;
