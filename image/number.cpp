/*
 * Folds typed digits in one pass into a remainder modulo 256, kept for negative input as 256 minus
 * it, and a flag for magnitudes above 5.
 */
#include "image/number.h"

number parse_number(const char* text) {
  const char* s = text;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  unsigned low = 0;
  bool big = false;
  unsigned magnitude = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const unsigned d = static_cast<unsigned>(*s - '0');
    low = (low * 10 + d) % 256;
    // Growth stops once big is set, so a long run of digits cannot overflow magnitude.
    if (!big) {
      magnitude = magnitude * 10 + d;
      big = magnitude > 5;
    }
  }
  if (negative) low = (256 - low) % 256;
  return {static_cast<uint8_t>(low), big && !negative};
}
