// The program watch's costs: judging the processes of a desktop, and the Linux adapter's look at
// /proc when a process has started (it reads that one: its executable, short name, start and
// command line) against a look when one has ended (it reads none). Needs root for the kernel's
// process events, as the service has them; without them every look reads every process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/apps.h"
#include "os/system.h"
#include "tests/fakes/fake_system.h"

namespace keldrin::engine {
namespace {

// What a desktop runs, in the shapes the watch meets: kernel threads, services, a browser with
// its helpers, interpreters running scripts, a Windows program under Wine.
std::vector<os::Proc> desktop() {
  std::vector<os::Proc> procs;
  uint32_t pid = 100;
  for (int i = 0; i < 120; ++i) {
    procs.push_back({.PID = pid++, .Name = "kworker/0:1", .ShortName = "kworker/0:1"});
  }
  for (int i = 0; i < 60; ++i) {
    procs.push_back({.PID = pid++,
                     .Name = "systemd",
                     .Path = "/usr/lib/systemd/systemd",
                     .ShortName = "systemd",
                     .Args = {"/lib/systemd/systemd", "--user"}});
  }
  for (int i = 0; i < 30; ++i) {
    procs.push_back(
        {.PID = pid++,
         .Name = "chromium",
         .Path = "/usr/lib/chromium/chromium",
         .ShortName = "chromium",
         .Args = {"/usr/lib/chromium/chromium", "--type=renderer", "--enable-crash-reporter",
                  "--lang=en-US", "--num-raster-threads=4", "--enable-main-frame-before-activation",
                  "--renderer-client-id=7", "--time-ticks-at-unix-epoch=-1700000000000000",
                  "--launch-time-ticks=12345", "--field-trial-handle=3,i,1,2,3"}});
  }
  for (int i = 0; i < 20; ++i) {
    procs.push_back({.PID = pid++,
                     .Name = "python3.11",
                     .Path = "/usr/bin/python3.11",
                     .ShortName = "python3",
                     .Args = {"/usr/bin/python3", "-u", "/usr/lib/x/helper.py", "--daemon"}});
  }
  for (int i = 0; i < 10; ++i) {
    procs.push_back({.PID = pid++,
                     .Name = "wine64",
                     .Path = "/usr/lib/wine/wine64",
                     .ShortName = "notepad.exe",
                     .Args = {R"(C:\windows\system32\notepad.exe)"}});
  }
  return procs;
}

void BM_JudgeDesktop(benchmark::State& state) {
  os::FakeSystem sys;
  const std::vector<os::Proc> procs = desktop();
  for (auto _ : state) {
    for (const os::Proc& p : procs) benchmark::DoNotOptimize(Judge(sys, p));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(procs.size()));
  state.counters["processes"] = static_cast<double>(procs.size());
}
BENCHMARK(BM_JudgeDesktop)->Unit(benchmark::kMicrosecond);

// Starts sleep and waits until it runs it. posix_spawn shares the memory until the program
// starts: a fork would leave this process's pages to be copied on the next writes, in the look
// that is timed.
pid_t startSleep() {
  pid_t pid = 0;
  char sleep[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep, seconds, nullptr};
  if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) std::abort();
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  for (;;) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe, ec).filename() == "sleep") return pid;
    ::usleep(1000);
  }
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A look after a process started (range(0) = 1) or ended (0): the list is read again either way,
// and only the new process is read in full.
void BM_LookAfterAProcessStarted(benchmark::State& state) {
  std::unique_ptr<os::System> sys = os::NewSystem();
  (void)sys->Processes();
  size_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pid_t child = startSleep();
    if (state.range(0) == 0) {
      (void)sys->Processes();
      end(child);
    }
    state.ResumeTiming();
    Result<std::vector<os::Proc>> procs = sys->Processes();
    state.PauseTiming();
    count = procs ? procs->size() : 0;
    if (state.range(0) == 1) {
      end(child);
      (void)sys->Processes();
    }
    state.ResumeTiming();
  }
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_LookAfterAProcessStarted)
    ->ArgName("started")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace keldrin::engine
