// Starting programs on POSIX systems: posix_spawnp with an argv vector, never a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "os/process.h"
#include "platform/posix/posix.h"

extern char** environ;

namespace keldrin::platform {
namespace {

// The spawn settings, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams on /dev/null, so a child never waits for input or writes into our output,
  // and no other descriptor of ours (the listening socket, the log file) reaches the child: a
  // browser started by xdg-open would otherwise hold the page's port. Signals start out as a
  // fresh program expects them: none blocked, none ignored.
  int Prepare() {
    int rc = 0;
    auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    step(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr_, &none));
    step(posix_spawnattr_setsigdefault(&attr_, &all));
    step(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

namespace posix {

Result<pid_t> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string file = program.native();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(file.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare();
  pid_t pid = 0;
  // glibc reports a failed exec (missing program, no permission) as the result here.
  if (rc == 0)
    rc = posix_spawnp(&pid, file.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return Fail("start " + file + ": " + std::strerror(rc));
  return pid;
}

}  // namespace posix
}  // namespace keldrin::platform

namespace keldrin::os {

Result<int> RunHidden(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Result<pid_t> pid = platform::posix::Spawn(program, args);
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait for " + program.native() + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Fail(program.native() + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace keldrin::os
