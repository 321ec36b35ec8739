// The hosts file and the browsers' policy files, watched through inotify on their folders: a
// file replaced by a rename is a new file, so the folder is what stays watched. The thread sleeps
// in poll() until a change or the stop.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/change_watch.h"
#include "platform/linux/browser_policies.h"
#include "platform/posix/posix.h"
#include "platform/posix/unique_fd.h"

namespace keldrin::os {
namespace {

constexpr uint32_t kEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

class InotifyWatch final : public ChangeWatch {
 public:
  InotifyWatch(platform::posix::UniqueFd inotify, platform::posix::UniqueFd stop,
               std::function<void()> onChange)
      : inotify_(std::move(inotify)), stop_(std::move(stop)), onChange_(std::move(onChange)) {
    std::vector<std::filesystem::path> files = platform::policies::Files();
    files.push_back(platform::posix::Under("etc/hosts"));
    for (const std::filesystem::path& f : files) {
      folders_.insert(f.parent_path());
      names_.insert(f.filename());
    }
    Refresh();
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyWatch() override {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  void Refresh() override {
    // Adding a folder watched already changes nothing; a missing one fails until it exists.
    for (const std::filesystem::path& folder : folders_) {
      (void)::inotify_add_watch(inotify_.get(), folder.c_str(), kEvents | IN_ONLYDIR);
    }
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[8192];
    pollfd fds[] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      bool ours = false;
      for (;;) {
        ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          // Another file of a watched folder (/etc holds many) is none of ours.
          if (e->len > 0 && names_.contains(e->name)) ours = true;
          // A watched folder that went (or overflowed events) may hide a change.
          if ((e->mask & (IN_IGNORED | IN_Q_OVERFLOW)) != 0) ours = true;
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (ours) onChange_();
    }
  }

  const platform::posix::UniqueFd inotify_;
  const platform::posix::UniqueFd stop_;
  const std::function<void()> onChange_;
  std::set<std::filesystem::path> folders_;  // set before the thread starts, then only read
  std::set<std::string> names_;              // likewise
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> WatchChanges(std::function<void()> onChange) {
  platform::posix::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return Fail(std::string("inotify: ") + std::strerror(errno));
  platform::posix::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Fail(std::string("eventfd: ") + std::strerror(errno));
  return std::make_unique<InotifyWatch>(std::move(inotify), std::move(stop), std::move(onChange));
}

}  // namespace keldrin::os
