// The configuration listing. It only prints, each setting's lines as its row of the
// table of settings gives them: the command loop tidies the image (normalize) before it
// shows it.
#include <cstdio>

#include "console/screens.h"
#include "image/settings.h"

void print_content(const image& img, const device_identity& id, int speed) {
  std::puts(asterisk_rule);
  std::printf("Found Pinfinch software version %d ", id.version);
  std::printf("in %d baud mode.\n", speed);
  std::printf("%d bytes EEPROM contents:\n", img.size());
  std::puts(dash_rule);
  print_settings(img);
}

void print_settings(const image& img) {
  for (const setting& row : settings())
    std::fputs(row.listing(row, img).c_str(), stdout);
}
