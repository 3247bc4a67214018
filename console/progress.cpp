// The progress display of the image transfers.
#include "console/progress.h"
#include "system/clock.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Twenty updates a second are enough for the eye, and keep the terminal's share of
// each exchange small.
constexpr auto update_every = std::chrono::milliseconds(50);

monotonic_clock::time_point shown_at;
int shown_width = 0; // columns on the screen now; 0 when nothing is shown

void wipe() {
  if (shown_width == 0) return;
  char blank[64];
  const int n = std::snprintf(blank, sizeof blank, "\r%*s\r", shown_width, "");
  std::fwrite(blank, 1, static_cast<size_t>(n), stderr);
  shown_width = 0;
}

} // namespace

void show_progress(int done, int total) {
  if (done < 0 || done >= total) {
    wipe();
    return;
  }
  const auto now = monotonic_clock::now();
  if (done > 0 && now - shown_at < update_every) return;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "\r%d of %d bytes", done, total);
  std::fwrite(text, 1, static_cast<size_t>(n), stderr);
  shown_width = n - 1;
  shown_at = now;
}
