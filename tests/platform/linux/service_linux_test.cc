// The Linux service layer and program start. systemctl is never run here: every test that
// installs or asks about the service does so under a sandbox root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "os/data_dir.h"
#include "os/desktop.h"
#include "os/process.h"
#include "os/service.h"
#include "platform/posix/stop_on_signal.h"
#include "tests/platform/linux/linux_sandbox.h"

namespace keldrin::os {
namespace {

using platform::ReadAll;
using platform::SandboxRoot;
using platform::ScopedEnv;
using platform::WriteAll;

TEST(LinuxRunHidden, ExitCodesAndArguments) {
  // Arguments arrive as given: no shell splits, expands or unquotes them.
  const std::string tricky = "a b  \"q\" 'r' $(touch /x) `id` * \\ ;|&";
  struct Case {
    const char* row;
    std::string program;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"true", "true", {}, 0},
      {"false", "/bin/false", {}, 1},
      {"exit code", "sh", {"-c", "exit 7"}, 7},
      {"argument count", "sh", {"-c", "test $# -eq 3", "sh", "", tricky, ""}, 0},
      {"argv0 is the program", "sh", {"-c", "test \"$0\" = zero", "zero"}, 0},
      // Nothing to read, and nowhere to write but /dev/null.
      {"streams",
       "sh",
       {"-c",
        "test /proc/$$/fd/0 -ef /dev/null && test /proc/$$/fd/1 -ef /dev/null && "
        "test /proc/$$/fd/2 -ef /dev/null && ! read line"},
       0},
  };
  for (const Case& c : cases) {
    Result<int> code = RunHidden(c.program, c.args);
    ASSERT_TRUE(code.has_value()) << c.row << ": " << code.error().message();
    EXPECT_EQ(*code, c.code) << c.row;
  }

  // The arguments as the program received them, each ended by a NUL.
  SandboxRoot dir;
  std::filesystem::path out = dir.dir() / "argv";
  ASSERT_EQ(RunHidden("sh", {"-c", "printf '%s\\0' \"$@\" > \"$0\"", out.native(), tricky, "", "x"})
                .value_or(-1),
            0);
  EXPECT_EQ(ReadAll(out),
            tricky + std::string(1, '\0') + std::string(1, '\0') + "x" + std::string(1, '\0'));
}

TEST(LinuxRunHidden, KeepsOurDescriptorsAndFailures) {
  // A descriptor opened without close-on-exec (a library's socket, say) stays ours.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  std::string check = "test ! -e /proc/$$/fd/" + std::to_string(fd);
  EXPECT_EQ(RunHidden("sh", {"-c", check}).value_or(-1), 0);
  ::close(fd);

  Result<int> missing = RunHidden("keldrin-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "start keldrin-no-such-program: No such file or directory");
  Result<int> killed = RunHidden("sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "sh ended by signal 9");
}

TEST(LinuxService, FoldersFollowTheRoot) {
  struct Case {
    std::optional<std::string> root;
    std::string dataDir;
  } cases[] = {
      {std::nullopt, "/var/lib/keldrin"},
      {"", "/var/lib/keldrin"},
      {"/", "/var/lib/keldrin"},
      {"/tmp/sandbox", "/tmp/sandbox/var/lib/keldrin"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KELDRIN_ROOT", c.root);
    EXPECT_EQ(DataDir(), c.dataDir) << c.root.value_or("(unset)");
  }
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(LinuxService, LockDataDir) {
  SandboxRoot root;
  std::filesystem::path dir = DataDir();
  ASSERT_EQ(dir, root.dir() / "var/lib/keldrin");

  // Whatever the umask, the folders on the way can be passed and the folder read by all.
  mode_t oldMask = ::umask(077);
  Error err = LockDataDir(dir);
  ::umask(oldMask);
  ASSERT_FALSE(err) << err.message();
  for (const char* sub : {"var", "var/lib", "var/lib/keldrin"}) {
    EXPECT_EQ(modeOf(root.dir() / sub), 0755u) << sub;
  }
  if (IsAdmin()) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }

  // An existing folder open to everyone is closed again.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_FALSE(LockDataDir(dir));
  EXPECT_EQ(modeOf(dir), 0755u);

  // A file in the way is an error.
  WriteAll(root.dir() / "blocked", "x");
  EXPECT_EQ(LockDataDir(root.dir() / "blocked" / "keldrin").message(),
            "create " + (root.dir() / "blocked" / "keldrin").native() + ": Not a directory");
}

// A user who could make the data folder before the install, as a link to a folder of theirs or
// as a folder of their own with a state file in it, gets a refusal, not a service that writes
// there.
TEST(LinuxService, LockDataDirRefusesALinkOrAFolderOfAnotherUser) {
  SandboxRoot root;
  std::filesystem::path elsewhere = root.dir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  std::filesystem::path link = root.dir() / "link";
  std::filesystem::create_directory_symlink(elsewhere, link);
  EXPECT_EQ(LockDataDir(link).message(),
            link.native() +
                " is a link to another place, which Keldrin will not write through: delete it "
                "and install again");
  EXPECT_EQ(modeOf(elsewhere), 0777u) << "the folder it points to is left alone";

  if (!IsAdmin()) return;  // only root can make a folder of another user
  std::filesystem::path theirs = root.dir() / "theirs";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(LockDataDir(theirs).message(),
            theirs.native() +
                " was made by another user (uid 65534), so what it holds cannot be trusted: "
                "delete the folder and install again");
}

TEST(LinuxService, InstallWritesTheUnitAndRemoveDeletesIt) {
  SandboxRoot root;
  const std::filesystem::path unit = root.dir() / "etc/systemd/system/keldrin.service";
  struct Case {
    std::string exe;
    std::string execStart;
  } cases[] = {
      {"/opt/keldrin/keldrin", "ExecStart=/opt/keldrin/keldrin service\n"},
      // systemd would split at the blank and expand % and $ even inside quotes.
      {"/opt/my apps/k%h$HOME", "ExecStart=\"/opt/my apps/k%%h$$HOME\" service\n"},
      {"/opt/a\"b\\c", "ExecStart=\"/opt/a\\\"b\\\\c\" service\n"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(InstallService(c.exe)) << c.exe;
    std::string text = ReadAll(unit);
    EXPECT_NE(text.find(c.execStart), std::string::npos) << c.exe << "\n" << text;
    for (const char* line :
         {"[Service]\n", "Restart=always\n", "RestartSec=5\n", "RefuseManualStop=yes\n",
          "StartLimitIntervalSec=0\n", "WantedBy=multi-user.target\n",
          "Description=Blocks distracting and adult websites in every "
          "browser (Keldrin).\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << c.exe << ": " << line;
    }
  }
  // A relative path is made absolute: systemd runs nothing else.
  ASSERT_FALSE(InstallService("keldrin"));
  EXPECT_NE(ReadAll(unit).find("ExecStart=" + std::filesystem::current_path().native() +
                               "/keldrin service\n"),
            std::string::npos);
  EXPECT_TRUE(InstallService("/opt/line\nbreak"));

  // Never running in a sandbox; removing twice is fine.
  EXPECT_FALSE(ServiceRunning());
  EXPECT_FALSE(RemoveService());
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(RemoveService());
}

TEST(LinuxService, NotAServiceFromATest) {
  EXPECT_FALSE(IsService());
  {
    // The invocation id alone is not enough: a child of a service inherits it.
    ScopedEnv id("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(IsService());
  }
  bool ran = false;
  EXPECT_EQ(RunService([&ran](StopSignal&) { ran = true; }).message(),
            "not started by the service manager");
  EXPECT_FALSE(ran);
  EXPECT_EQ(IsAdmin(), ::geteuid() == 0);
}

TEST(LinuxService, StopSignalsStopTheBody) {
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(sig, nullptr, &before), 0);
    bool stopped = false;
    Error err = platform::posix::RunWithStopOnSignal([&](StopSignal& stop) {
      ::kill(::getpid(), sig);
      stopped = stop.WaitFor(std::chrono::seconds(10));
    });
    EXPECT_FALSE(err) << sig << ": " << err.message();
    EXPECT_TRUE(stopped) << sig;
    // The previous handling is back.
    struct sigaction after {};
    ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig;
  }
  // A body that ends by itself has failed.
  EXPECT_EQ(platform::posix::RunWithStopOnSignal([](StopSignal&) {}).message(),
            "the service ended without a stop request");
}

TEST(LinuxService, ExecutablePath) {
  Result<std::filesystem::path> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(exe->filename(), "keldrin_tests");
}

TEST(LinuxService, OpenURLStartsXdgOpen) {
  SandboxRoot root;
  std::filesystem::path bin = root.dir() / "bin";
  WriteAll(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.out\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.native() + ":/usr/bin:/bin");

  const std::string url = "http://127.0.0.1:47123/#t=ab cd;$(x)";
  ASSERT_FALSE(OpenURL(url));
  std::string got;
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = ReadAll(bin / "xdg-open.out");
  }
  EXPECT_EQ(got, "1|" + url);

  ScopedEnv none("PATH", root.dir().native());
  EXPECT_EQ(OpenURL(url).message(), "start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace keldrin::os
