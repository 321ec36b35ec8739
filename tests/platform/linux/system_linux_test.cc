// The Linux System: the shared contract, and what only this adapter has (the sandbox root, the
// hosts file replaced by a rename or written in place, the store of registry keys no browser
// reads, /proc). The browsers' policy files have tests of their own
// (browser_policies_linux_test.cc).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "os/hosts_file.h"
#include "os/system.h"
#include "tests/fakes/faulty_hosts_files.h"
#include "tests/os/system_contract.h"
#include "tests/platform/linux/linux_sandbox.h"

namespace keldrin::os {
namespace {

using platform::ReadAll;
using platform::SandboxRoot;
using platform::WriteAll;

struct LinuxHarness {
  System& sys() { return *system; }
  SandboxRoot root;
  std::unique_ptr<System> system = NewSystem();
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, SystemContract, LinuxHarness);

class LinuxSystem : public testing::Test {
 protected:
  std::filesystem::path hosts() const { return root_.dir() / "etc/hosts"; }
  std::filesystem::path registry() const {
    return root_.dir() / "var/lib/keldrin/unmapped-registry.json";
  }
  std::filesystem::path pending() const { return root_.dir() / "var/lib/keldrin/hosts.pending"; }

  SandboxRoot root_;
  std::unique_ptr<System> sys_ = NewSystem();
};

// The file names in a folder, sorted.
std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(entry.path().filename().native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LinuxSystem, HostsAreReplacedKeepingOwnerModeAndAttributes) {
  WriteAll(hosts(), "old\n");
  ASSERT_EQ(::chmod(hosts().c_str(), 0640), 0);
  // Root gives the file away, as /etc/hosts belongs to root and the service may not.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(hosts().c_str(), 1234, 5678), 0);
  }
  const bool xattrs = ::setxattr(hosts().c_str(), "user.keldrin", "kept", 4, 0) == 0;
  struct stat before {};
  ASSERT_EQ(::stat(hosts().c_str(), &before), 0);
  // A reader that has the old file open reads it whole, whatever happens meanwhile.
  std::ifstream reader(hosts(), std::ios::binary);

  EXPECT_EQ(sys_->WriteHosts("new text\n", "old\n"), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(ReadAll(hosts()), "new text\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old\n");
  struct stat after {};
  ASSERT_EQ(::stat(hosts().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file, renamed over the old one";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (xattrs) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(hosts().c_str(), "user.keldrin", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }

  // Changed since it was read: left alone.
  EXPECT_EQ(sys_->WriteHosts("lost\n", "old\n"), Result<HostsWrite>(HostsWrite::kChanged));
  EXPECT_EQ(ReadAll(hosts()), "new text\n");
  // Nothing left beside it, and nothing kept in the data folder.
  EXPECT_EQ(names(hosts().parent_path()), std::vector<std::string>{"hosts"});
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

TEST_F(LinuxSystem, PlantedLinksAtTemporaryPathsAreNotWrittenThrough) {
  const std::filesystem::path victim = root_.dir() / "victim";
  WriteAll(victim, "root only\n");
  // Beside the hosts file, and beside the copy of a write in place (taken for a hosts file that
  // is itself a link).
  std::filesystem::create_directories(pending().parent_path());
  std::filesystem::create_directories(hosts().parent_path());
  std::filesystem::create_symlink(victim, hosts().parent_path() / ".hosts.keldrin-new");
  std::filesystem::path pendingTemp = pending();
  pendingTemp += ".new";
  std::filesystem::create_symlink(victim, pendingTemp);

  EXPECT_EQ(sys_->WriteHosts("a\n", ""), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(ReadAll(hosts()), "a\n");
  const std::filesystem::path target = root_.dir() / "elsewhere";
  WriteAll(target, "a\n");
  std::filesystem::remove(hosts());
  std::filesystem::create_symlink(target, hosts());
  EXPECT_EQ(sys_->WriteHosts("b\n", "a\n"), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(ReadAll(target), "b\n");
  EXPECT_EQ(ReadAll(victim), "root only\n");
  EXPECT_FALSE(std::filesystem::exists(pendingTemp));

  // A copy of a write in place that is a link is not followed into the hosts file.
  std::filesystem::create_symlink(victim, pending());
  EXPECT_FALSE(sys_->ReadHosts().has_value());
  EXPECT_EQ(ReadAll(target), "b\n");
}

TEST_F(LinuxSystem, AHostsFileThatIsALinkIsWrittenThroughIt) {
  const std::filesystem::path target = root_.dir() / "shared" / "hosts";
  WriteAll(target, "old\n");
  std::filesystem::create_directories(hosts().parent_path());
  std::filesystem::create_symlink("../shared/hosts", hosts());
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  EXPECT_EQ(sys_->ReadHosts().value_or("?"), "old\n");
  EXPECT_EQ(sys_->WriteHosts("new\n", "old\n"), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_TRUE(std::filesystem::is_symlink(hosts())) << "the link stays";
  EXPECT_EQ(ReadAll(target), "new\n");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(sys_->WriteHosts("lost\n", "old\n"), Result<HostsWrite>(HostsWrite::kChanged));
  EXPECT_EQ(ReadAll(target), "new\n");
  EXPECT_FALSE(std::filesystem::exists(pending())) << "the copy goes once the write is done";
}

TEST_F(LinuxSystem, ABindMountedHostsFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::filesystem::path source = root_.dir() / "container-hosts";
  WriteAll(source, "old\n");
  WriteAll(hosts(), "");
  // In a child with a mount namespace of its own, as a container's /etc/hosts is.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), hosts().c_str(), nullptr, MS_BIND, nullptr) != 0) {
          std::fprintf(stderr, "no mount namespace here\n");
          std::_Exit(0);
        }
        Result<HostsWrite> wrote = sys_->WriteHosts("new\n", "old\n");
        if (!wrote || *wrote != HostsWrite::kWritten || ReadAll(hosts()) != "new\n") {
          std::fprintf(stderr, "not written: %s\n",
                       wrote ? ReadAll(hosts()).c_str() : wrote.error().message().c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  // The mount was the child's; the write reached the file behind it.
  EXPECT_EQ(ReadAll(source), "new\n");
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

TEST_F(LinuxSystem, AWriteInPlaceCutShortIsFinishedByTheNextRead) {
  const std::string text = "127.0.0.1 localhost\n# mine\n" + std::string(4000, 'x') + "\n";
  WriteAll(pending(), text);
  WriteAll(hosts(), text.substr(0, 100));  // what a kill in the middle of the write left
  EXPECT_EQ(sys_->ReadHosts().value_or("?"), text);
  EXPECT_EQ(ReadAll(hosts()), text);
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

// A replacement keeps the old file beside the new one until the lines appended to the old one
// late are carried over; a death in between leaves it there for the next read.
TEST_F(LinuxSystem, LinesAppendedLateAreCarriedOverByTheNextReadAfterADeath) {
  const std::string user = "127.0.0.1 localhost\r\n# mine\r\n\r\n";
  const std::string section = "# >>> K >>>\r\n0.0.0.0 a.example\r\n# <<< K <<<\r\n";
  const std::string newSection = "# >>> K >>>\r\n0.0.0.0 b.example\r\n# <<< K <<<\r\n";
  struct Case {
    const char* name;
    std::string hosts;     // the new file, in place
    std::string leftover;  // what the death left beside it
    std::string want;
  } cases[] = {
      {"the old file with lines appended after the last look", user + newSection,
       user + section + "10.0.0.1 late.lan\r\n10.0.0.2 later.lan\r\n",
       user + newSection + "10.0.0.1 late.lan\r\n10.0.0.2 later.lan\r\n"},
      {"a line without its end, after a file without one", user + "10.0.0.9 nas",
       user + "10.0.0.9 nas\r\n10.0.0.1 late.lan", user + "10.0.0.9 nas\n10.0.0.1 late.lan"},
      {"the old file, all of it carried over already", user + newSection + "10.0.0.1 late.lan\r\n",
       user + section + "10.0.0.1 late.lan\r\n", user + newSection + "10.0.0.1 late.lan\r\n"},
      {"a new text that never replaced the file", user + section, user + newSection,
       user + section},
  };
  for (const Case& c : cases) {
    WriteAll(hosts(), c.hosts);
    WriteAll(hosts().parent_path() / ".hosts.keldrin-new", c.leftover);
    EXPECT_EQ(sys_->ReadHosts().value_or("?"), c.want) << c.name;
    EXPECT_EQ(names(hosts().parent_path()), std::vector<std::string>{"hosts"}) << c.name;
  }
}

TEST_F(LinuxSystem, HostsThatAreNoFileAreAnErrorAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      // Opening a FIFO waits for a writer: every pass would hang.
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      // A device never ends.
      {"link to a device",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(hosts().parent_path());
    std::filesystem::remove_all(hosts());
    c.make(hosts());
    Result<std::string> read = sys_->ReadHosts();
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message(), "read " + hosts().native() + ": not a regular file")
        << c.name;
    // The writer the System uses, its waits recorded.
    std::unique_ptr<HostsFiles> real = NewHostsFiles();
    FaultyFiles files(*real);
    Result<HostsWrite> wrote = WriteHostsFile(files, HostsPathsFor(hosts(), pending()), "x", "");
    ASSERT_FALSE(wrote.has_value()) << c.name;
    EXPECT_EQ(wrote.error().message(), "write " + hosts().native() + ": not a regular file")
        << c.name;
    EXPECT_TRUE(files.sleeps.empty()) << c.name << ": no attempt is repeated";
    EXPECT_FALSE(sys_->WriteHosts("x", "").has_value()) << c.name;
  }
}

TEST_F(LinuxSystem, HostsFailuresRetryThenReport) {
  // A link into a folder that is not there: nothing can be created through it.
  const std::filesystem::path target = root_.dir() / "later" / "hosts";
  std::filesystem::create_directories(hosts().parent_path());
  std::filesystem::create_symlink(target, hosts());
  EXPECT_EQ(sys_->ReadHosts().value_or("?"), "");

  // The writer the System uses, its waits recorded rather than waited.
  std::unique_ptr<HostsFiles> real = NewHostsFiles();
  FaultyFiles files(*real);
  const HostsPaths at = HostsPathsFor(hosts(), pending());
  Result<HostsWrite> wrote = WriteHostsFile(files, at, "x", "");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "open " + hosts().native() + ": No such file or directory");
  EXPECT_EQ(files.sleeps, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(300)))
      << "five attempts, each followed by a wait of 300 ms";

  // Missing only for a moment: a later attempt succeeds.
  files.sleeps.clear();
  files.onSleep = [&target] { std::filesystem::create_directories(target.parent_path()); };
  wrote = WriteHostsFile(files, at, "y", "");
  EXPECT_EQ(wrote, Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(files.sleeps.size(), 1u);
  EXPECT_EQ(ReadAll(target), "y");
}

TEST_F(LinuxSystem, RegistryPersistsAndIgnoresCase) {
  const std::string key = "SOFTWARE\\Keldrin\\Test";
  ASSERT_FALSE(sys_->SetValue({key, "Mode", ValueKind::kString, "off", 0}));
  ASSERT_FALSE(sys_->SetValue({key, "Count", ValueKind::kNumber, "", 1}));

  std::unique_ptr<System> other = NewSystem();
  EXPECT_EQ(other->GetValue("software\\KELDRIN\\test", "mode").value(),
            (RegValue{true, ValueKind::kString, "off", 0}));
  EXPECT_EQ(other->GetValue(key, "COUNT").value(), (RegValue{true, ValueKind::kNumber, "", 1}));

  // The file keeps the engine's spelling and the kinds, and no temporary file is left over.
  nlohmann::json file = nlohmann::json::parse(ReadAll(registry()));
  EXPECT_EQ(file, nlohmann::json::parse(R"({"SOFTWARE\\Keldrin\\Test": {
      "Mode": {"type": "sz", "value": "off"},
      "Count": {"type": "dword", "value": 1}}})"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(registry().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(LinuxSystem, OtherRegistryTypesReadAsOtherKind) {
  WriteAll(registry(), R"({"K": {
      "Bin": {"type": "binary", "value": "00ff"},
      "Big": {"type": "qword", "value": 5000000000},
      "Multi": {"type": "multi_sz", "value": ["a", "b"]},
      "Keep": {"type": "sz", "value": "kept"}}})");
  for (const char* name : {"Bin", "Big", "Multi"}) {
    EXPECT_EQ(sys_->GetValue("K", name).value(), (RegValue{true, ValueKind::kOther, "", 0}))
        << name;
  }
  // Putting back an other kind deletes the value; writing over one replaces its type.
  EXPECT_FALSE(sys_->RestoreValue("K", "Bin", {true, ValueKind::kOther, "", 0}));
  EXPECT_FALSE(sys_->GetValue("K", "Bin").value().Existed);
  EXPECT_FALSE(sys_->SetValue({"K", "Big", ValueKind::kNumber, "", 7}));
  EXPECT_EQ(sys_->GetValue("K", "Big").value(), (RegValue{true, ValueKind::kNumber, "", 7}));
  EXPECT_EQ(sys_->GetValue("K", "Multi").value().Kind, ValueKind::kOther);
  EXPECT_EQ(sys_->GetValue("K", "Keep").value().Str, "kept");
}

TEST_F(LinuxSystem, BrokenRegistryFileIsAnErrorAndIsKept) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"K": 5})",
      R"({"K": {"V": 5}})",
      R"({"K": {"V": {"type": "sz"}}})",
      R"({"K": {"V": {"type": "sz", "value": 5}}})",
      R"({"K": {"V": {"type": "dword", "value": -1}}})",
      R"({"K": {"V": {"type": "dword", "value": 4294967296}}})",
      R"({"K": {"V": {"type": 4, "value": 1}}})",
  };
  std::vector<std::string> items = {"a.com"};
  for (const char* content : cases) {
    WriteAll(registry(), content);
    EXPECT_FALSE(sys_->GetValue("K", "V").has_value()) << content;
    EXPECT_FALSE(sys_->GetValue("Other", "V").has_value()) << content;
    EXPECT_TRUE(sys_->SetValue({"K", "V", ValueKind::kNumber, "", 1})) << content;
    EXPECT_TRUE(sys_->SetList("L", items)) << content;
    EXPECT_TRUE(sys_->DeleteKey("K")) << content;
    EXPECT_TRUE(sys_->RestoreValue("K", "V", {})) << content;
    EXPECT_EQ(ReadAll(registry()), content);
  }

  // Far too large to be ours: not read at all.
  WriteAll(registry(), std::string((16 << 20) + 1, ' '));
  Result<RegValue> big = sys_->GetValue("K", "V");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "read " + registry().native() + ": larger than 16 MiB");
  EXPECT_TRUE(sys_->SetValue({"K", "V", ValueKind::kNumber, "", 1}));
  EXPECT_EQ(std::filesystem::file_size(registry()), (16u << 20) + 1);

  // Unreadable: the error names the file.
  std::filesystem::remove(registry());
  std::filesystem::create_directories(registry());
  Result<RegValue> v = sys_->GetValue("K", "V");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "read " + registry().native() + ": Is a directory");
  EXPECT_TRUE(sys_->SetValue({"K", "V", ValueKind::kNumber, "", 1}));
}

TEST_F(LinuxSystem, SetListKeepsEmptyKeysAndRefusesKeysWithSubkeys) {
  ASSERT_FALSE(sys_->SetList("P\\Empty", {}));
  EXPECT_EQ(nlohmann::json::parse(ReadAll(registry())),
            nlohmann::json::parse(R"({"P\\Empty": {}})"));

  // A key with a subkey cannot be replaced, and stays as it was.
  std::vector<std::string> old = {"a.com", "b.com"}, fresh = {"c.com"};
  ASSERT_FALSE(sys_->SetList("P\\List", old));
  ASSERT_FALSE(sys_->SetValue({"p\\list\\Sub", "V", ValueKind::kNumber, "", 1}));
  EXPECT_EQ(sys_->SetList("P\\List", fresh).message(), "key has subkeys");
  EXPECT_EQ(sys_->GetValue("P\\List", "2").value().Str, "b.com");
  // Only a backslash separates a subkey: a sibling with a longer name is not one.
  ASSERT_FALSE(sys_->SetValue({"P\\ListOther", "V", ValueKind::kNumber, "", 1}));
  ASSERT_FALSE(sys_->DeleteKey("P\\List\\Sub"));
  EXPECT_FALSE(sys_->SetList("P\\List", fresh));
  EXPECT_FALSE(sys_->GetValue("P\\List", "2").value().Existed);
}

TEST_F(LinuxSystem, ConcurrentWritersLoseNoValue) {
  // Another process (a command beside the service) and two threads of this one, all writing.
  constexpr int kEach = 20;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<System> s = NewSystem();
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      failures +=
          s->SetValue({"K", "child" + std::to_string(i), ValueKind::kNumber, "", 1}) ? 1 : 0;
    }
    ::_exit(failures);
  }
  auto writer = [this](std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_FALSE(sys_->SetValue({"k", prefix + std::to_string(i), ValueKind::kNumber, "", 1}));
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  nlohmann::json file = nlohmann::json::parse(ReadAll(registry()));
  ASSERT_EQ(file.size(), 1u) << file.dump();
  EXPECT_EQ(file.begin()->size(), 3u * kEach);
}

// Starts `exe` with the argument "30" (sleep's seconds); returns its pid.
pid_t startSleep(const std::filesystem::path& exe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST_F(LinuxSystem, ProcessesAndKill) {
  // A program whose file is deleted while it runs: the kernel then reports its path with
  // " (deleted)", which is not part of its name.
  // Looked once before the child starts: a list kept from a look before must not hide it.
  ASSERT_TRUE(sys_->Processes().has_value());
  std::filesystem::path exe = root_.dir() / "my sleep";
  std::filesystem::copy_file("/bin/sleep", exe);
  pid_t child = startSleep(exe);
  ASSERT_GT(child, 0);
  // Wait until the child runs the program (its exe link leaves this test's binary).
  std::string self = std::filesystem::read_symlink("/proc/self/exe").native();
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == exe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(exe);

  Result<std::vector<Proc>> procs = sys_->Processes();
  ASSERT_TRUE(procs.has_value()) << procs.error().message();
  auto find = [&](pid_t pid) -> Proc {
    for (const Proc& p : *procs) {
      if (p.PID == static_cast<uint32_t>(pid)) return p;
    }
    return {};
  };
  // What the watch needs of a process, read once: the rest of the record as it is.
  auto known = [](Proc p) {
    p.Start = p.Start != 0 ? 1 : 0;
    return p;
  };
  Proc me = find(::getpid());
  EXPECT_EQ(known(me), (Proc{.PID = static_cast<uint32_t>(::getpid()),
                             .Name = "keldrin_tests",
                             .Path = self,
                             .Start = 1,
                             .ShortName = "keldrin_tests",
                             .Args = me.Args}));
  ASSERT_FALSE(me.Args.empty());
  EXPECT_EQ(std::filesystem::path(me.Args[0]).filename(), "keldrin_tests");
  EXPECT_EQ(known(find(child)), (Proc{.PID = static_cast<uint32_t>(child),
                                      .Name = "my sleep",
                                      .Path = exe.native(),
                                      .Start = 1,
                                      .ShortName = "my sleep",
                                      .Args = {exe.native(), "30"}}));
  // Kernel threads have no executable: their short name stands in (kthreadd is PID 2 on the
  // host; inside a container it may not be visible at all).
  if (Proc k = find(2); k.PID == 2 && k.Path.empty()) {
    EXPECT_FALSE(k.Name.empty());
  }

  // A zombie (ended, not yet collected by its parent) is not listed: there is nothing left to
  // close, and the watch would close it again at every look. It stays out once collected.
  // The state letter of /proc/PID/stat ('Z' for a zombie).
  auto stateOf = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 200 && stateOf(zombie) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stateOf(zombie), 'Z');
  for (int scan = 0; scan < 2; ++scan) {
    procs = sys_->Processes();
    ASSERT_TRUE(procs.has_value());
    EXPECT_EQ(find(zombie).PID, 0u) << scan;
  }
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  procs = sys_->Processes();
  ASSERT_TRUE(procs.has_value());
  EXPECT_EQ(find(zombie).PID, 0u);

  // A program whose first thread ended while another runs on shows as a zombie, but it runs: it
  // stays listed, so that ending the first thread hides no game.
  pid_t halfGone = ::fork();
  ASSERT_GE(halfGone, 0);
  if (halfGone == 0) {
    pthread_t t;
    ::pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          ::pause();
          return nullptr;
        },
        nullptr);
    ::syscall(SYS_exit, 0);  // this thread only
  }
  for (int i = 0; i < 200 && stateOf(halfGone) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stateOf(halfGone), 'Z');
  procs = sys_->Processes();
  ASSERT_TRUE(procs.has_value());
  EXPECT_EQ(find(halfGone).PID, static_cast<uint32_t>(halfGone));
  ::kill(halfGone, SIGKILL);
  ASSERT_EQ(::waitpid(halfGone, nullptr, 0), halfGone);

  ASSERT_FALSE(sys_->Kill(static_cast<uint32_t>(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  procs = sys_->Processes();
  ASSERT_TRUE(procs.has_value());
  EXPECT_EQ(find(child).PID, 0u) << "killed and collected";
  EXPECT_EQ(sys_->Kill(static_cast<uint32_t>(child)).message(),
            "kill " + std::to_string(child) + ": No such process");
}

TEST_F(LinuxSystem, AScriptShowsItsNameBesideItsInterpreter) {
  // Lutris, for one, is a Python script: its executable is python3, the kernel names it lutris
  // and its command line names the script.
  std::filesystem::path script = root_.dir() / "lutris";
  WriteAll(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string shell = std::filesystem::canonical("/bin/sh").native();
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == shell) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result<std::vector<Proc>> procs = sys_->Processes();
  ASSERT_TRUE(procs.has_value());
  Proc found;
  for (const Proc& p : *procs) {
    if (p.PID == static_cast<uint32_t>(child)) found = p;
  }
  EXPECT_EQ(found.Name, std::filesystem::path(shell).filename());
  EXPECT_EQ(found.Path, shell);
  EXPECT_EQ(found.ShortName, "lutris");
  EXPECT_EQ(found.Args, (std::vector<std::string>{"/bin/sh", script.native()}));
  ASSERT_FALSE(sys_->Kill(static_cast<uint32_t>(child)));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST_F(LinuxSystem, AProcessThatStartsAnotherProgramIsReadAgain) {
  // The same executable before and after (a shell that starts a shell): only the command line
  // tells, and what was read of the process before must not stand.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 0.5; exec sh -c 'sleep 30' second", "first",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto argsOf = [&]() -> std::vector<std::string> {
    Result<std::vector<Proc>> procs = sys_->Processes();
    if (!procs) return {};
    for (const Proc& p : *procs) {
      if (p.PID == static_cast<uint32_t>(child)) return p.Args;
    }
    return {};
  };
  const std::vector<std::string> first = {"sh", "-c", "sleep 0.5; exec sh -c 'sleep 30' second",
                                          "first"};
  const std::vector<std::string> second = {"sh", "-c", "sleep 30", "second"};
  std::vector<std::string> seen;
  for (int i = 0; i < 500 && seen != first; ++i) {
    seen = argsOf();
    if (seen != first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, first);
  for (int i = 0; i < 500 && seen != second; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = argsOf();
  }
  EXPECT_EQ(seen, second);
  ASSERT_FALSE(sys_->Kill(static_cast<uint32_t>(child)));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST_F(LinuxSystem, FilesAsAProcessNamesThem) {
  // A child whose folder is the sandbox: a relative name is taken from there.
  const std::filesystem::path dir = root_.dir() / "ext";
  std::filesystem::create_directory(dir);
  WriteAll(dir / "manifest.json", R"({"permissions": ["proxy"]})");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec) == dir) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto pid = static_cast<uint32_t>(child);
  EXPECT_EQ(sys_->ReadProcessFile(pid, "manifest.json", 1024).value_or("?"),
            R"({"permissions": ["proxy"]})");
  EXPECT_EQ(sys_->ReadProcessFile(pid, (dir / "manifest.json").native(), 1024).value_or("?"),
            R"({"permissions": ["proxy"]})");
  // Larger than asked for, missing, a folder, a FIFO (which must not hold the caller): errors.
  EXPECT_FALSE(sys_->ReadProcessFile(pid, "manifest.json", 10).has_value());
  EXPECT_FALSE(sys_->ReadProcessFile(pid, "missing.json", 1024).has_value());
  EXPECT_FALSE(sys_->ReadProcessFile(pid, ".", 1024).has_value());
  EXPECT_FALSE(sys_->ReadProcessFile(pid, "fifo", 1024).has_value());
  EXPECT_FALSE(sys_->ReadProcessFile(pid, "", 1024).has_value());
  ASSERT_FALSE(sys_->Kill(pid));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST_F(LinuxSystem, KillRefusesIdsThatNameProcessGroups) {
  // kill() would take 0 as this process group and ids above INT_MAX (negative as pid_t) as other
  // groups; surviving this test is half of it.
  for (uint32_t pid : {0u, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(sys_->Kill(pid).message(), "kill " + std::to_string(pid) + ": No such process")
        << pid;
  }
}

TEST_F(LinuxSystem, ResolveKeepsPublicIPv4) {
  // Address literals need no network, and go through the same filter as names.
  struct Case {
    const char* host;
    std::vector<std::string> want;
  } cases[] = {
      {"192.0.2.7", {"192.0.2.7"}},
      {"::ffff:192.0.2.8", {"192.0.2.8"}},
      {"0.0.0.0", {}},
      {"127.0.0.1", {}},
      {"127.255.0.9", {}},
      {"::ffff:127.0.0.1", {}},
      {"::1", {}},
      {"2001:db8::1", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys_->Resolve(c.host), c.want) << c.host;
  }
}

}  // namespace
}  // namespace keldrin::os
