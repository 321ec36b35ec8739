// The kernel's process events (fork, exec, exit) through the netlink process connector: while
// none arrive, the list of running programs has not changed. Internal to src/platform/linux.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace keldrin::platform {

class ProcEvents {
 public:
  ProcEvents() = default;
  ProcEvents(const ProcEvents&) = delete;
  ProcEvents& operator=(const ProcEvents&) = delete;

  // Subscribes on first use. False when the events cannot be had (they need root, and a kernel
  // with the connector); the caller then has to look every time.
  bool Listening();
  // What the pending events tell.
  struct Pending {
    bool changed = false;  // the list of processes may have changed, or events were lost
    bool lost = false;     // events were lost: every process may have changed
    // Processes that started another program or were renamed: what was read of them is stale.
    std::vector<uint32_t> renewed;
  };
  // Reads every pending event. Call it before looking, so that an event that comes while looking
  // counts for the next call. Without events (not Listening) everything counts as changed.
  Pending Drain();

 private:
  posix::UniqueFd fd_;
  bool tried_ = false;
};

}  // namespace keldrin::platform
