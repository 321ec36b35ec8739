#include <time.h>

#include "os/clock.h"

namespace keldrin::os {

// CLOCK_BOOTTIME rather than CLOCK_MONOTONIC: the monotonic clock stops while the machine is
// suspended, and a wait must count a night asleep as the night it was.
int64_t SinceBootMs() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace keldrin::os
