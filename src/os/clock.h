// The clock that no user can set: the time since the machine started.
#pragma once

#include <cstdint>

namespace keldrin::os {

// Milliseconds since the machine started, counting the time it slept or hibernated. Only the
// kernel moves it: setting the date and time (or the firmware clock) leaves it alone. It starts
// again near 0 with every boot. Safe from any thread.
int64_t SinceBootMs();

}  // namespace keldrin::os
