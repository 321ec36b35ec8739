#include <windows.h>

#include "os/clock.h"

namespace keldrin::os {

// The tick count goes on while the machine sleeps or hibernates (the unbiased interrupt time
// would not), and Windows offers no way to set it.
int64_t SinceBootMs() { return static_cast<int64_t>(GetTickCount64()); }

}  // namespace keldrin::os
