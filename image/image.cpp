#include "image/image.h"

void clear_marker_bits(image& img) {
  img[layout::comment] &= static_cast<uint8_t>(~layout::marker_bit);
  img[layout::comment + 1] &= static_cast<uint8_t>(~layout::marker_bit);
}

void normalize(image& img) {
  // The marker bits are for the device, not for the reader; the write-back derives
  // them afresh. The terminators keep every text inside its field.
  clear_marker_bits(img);
  img[layout::comment_end] = 0;
  if (img.has_status_text()) img[layout::status_text_end] = 0;
  img[layout::gps_config_end] = 0;
}

address_set differing(const image& a, const image& b, const address_set& addresses) {
  address_set d;
  for (int i = 0; i < layout::room; ++i)
    if (addresses.has(i) && a[i] != b[i]) d.add(i, 1);
  return d;
}
