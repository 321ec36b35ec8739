// The default browser on a POSIX desktop, through xdg-open.
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "os/desktop.h"
#include "platform/posix/posix.h"

namespace keldrin::os {

namespace posix = platform::posix;

Error OpenURL(std::string_view url) {
  Result<pid_t> pid = posix::Spawn("xdg-open", {std::string(url)});
  if (!pid) return pid.error();
  // xdg-open may stay until the browser it started ends: collect it in the background rather
  // than wait, so no zombie is left behind if this process lives on.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

}  // namespace keldrin::os
