// Tells the service when the hosts file or a browser policy file or key may have been changed by
// someone, so that a pass repairs it at once rather than at the next timed pass. One thread of its
// own, asleep in the system while nothing changes. One implementation per platform (inotify on
// Linux; ReadDirectoryChangesW and RegNotifyChangeKeyValue on Windows).
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace keldrin::os {

class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;  // stops the thread and waits for it
  // Watches again what has come into being since (a policy folder the last pass made).
  virtual void Refresh() = 0;
};

// Starts watching. `onChange` runs on the watch's thread, at least once after every change (a
// burst of changes may give one call or many; its own writes are told too); it must return
// quickly. An error when nothing can be watched: the timed passes still repair everything.
Result<std::unique_ptr<ChangeWatch>> WatchChanges(std::function<void()> onChange);

}  // namespace keldrin::os
