// The kernel's process events (fork, exec, exit) through the netlink process connector: while
// none arrive, the list of running programs has not changed. Internal to src/platform/linux.
#pragma once

namespace keldrin::platform {

class ProcEvents {
 public:
  ProcEvents() = default;
  ProcEvents(const ProcEvents&) = delete;
  ProcEvents& operator=(const ProcEvents&) = delete;
  ~ProcEvents();

  // Subscribes on first use. False when the events cannot be had (they need root, and a kernel
  // with the connector); the caller then has to look every time.
  bool Listening();
  // Reads every pending event; true when one of them may have changed the list of processes, or
  // when events were lost. Call it before looking, so that an event that comes while looking
  // counts for the next call.
  bool Changed();

 private:
  void close();

  int fd_ = -1;
  bool tried_ = false;
};

}  // namespace keldrin::platform
