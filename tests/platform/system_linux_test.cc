// The Linux System: the shared contract, and what only this adapter has (the sandbox root, the
// in-place hosts write, the store of registry keys no browser reads, /proc). The browsers' policy
// files have tests of their own (browser_policies_linux_test.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "os/system.h"
#include "tests/os/system_contract.h"
#include "tests/platform/linux_sandbox.h"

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

  SandboxRoot root_;
  std::unique_ptr<System> sys_ = NewSystem();
};

TEST_F(LinuxSystem, HostsAreWrittenInPlaceBelowTheRoot) {
  ASSERT_FALSE(sys_->WriteHosts("first, longer text\n"));
  struct stat before {};
  ASSERT_EQ(::stat(hosts().c_str(), &before), 0);
  ASSERT_FALSE(sys_->WriteHosts("second\n"));
  EXPECT_EQ(ReadAll(hosts()), "second\n");
  // The same file, not a new one renamed over it: a bind-mounted /etc/hosts cannot be replaced.
  struct stat after {};
  ASSERT_EQ(::stat(hosts().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(LinuxSystem, HostsFailuresRetryThenReport) {
  std::filesystem::create_directories(hosts());  // a folder where the file should be

  Result<std::string> read = sys_->ReadHosts();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "read " + hosts().native() + ": Is a directory");

  auto start = std::chrono::steady_clock::now();
  Error err = sys_->WriteHosts("x");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), "open " + hosts().native() + ": Is a directory");
  // Five attempts, 300 ms apart.
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  // Held only for a moment: a later attempt succeeds.
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::filesystem::remove(hosts());
  });
  err = sys_->WriteHosts("y");
  release.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(hosts()), "y");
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
  EXPECT_EQ(find(::getpid()), (Proc{static_cast<uint32_t>(::getpid()), "keldrin_tests", self}));
  EXPECT_EQ(find(child), (Proc{static_cast<uint32_t>(child), "my sleep", exe.native()}));
  // Kernel threads have no executable: their short name stands in (kthreadd is PID 2 on the
  // host; inside a container it may not be visible at all).
  if (Proc k = find(2); k.PID == 2 && k.Path.empty()) {
    EXPECT_FALSE(k.Name.empty());
  }

  // A zombie has no executable either. Its name stays the same from scan to scan (the second
  // scan takes it from the first), and once it is reaped it is gone.
  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(zombie) + "/exe", ec).empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int scan = 0; scan < 2; ++scan) {
    procs = sys_->Processes();
    ASSERT_TRUE(procs.has_value());
    EXPECT_EQ(find(zombie), (Proc{static_cast<uint32_t>(zombie), "keldrin_tests", ""})) << scan;
  }
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  procs = sys_->Processes();
  ASSERT_TRUE(procs.has_value());
  EXPECT_EQ(find(zombie).PID, 0u);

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

TEST_F(LinuxSystem, AScriptIsNamedAfterTheScriptNotItsInterpreter) {
  // Lutris, for one, is a Python script: its executable is python3, its name is lutris.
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
  EXPECT_EQ(found, (Proc{static_cast<uint32_t>(child), "lutris", shell}));
  ASSERT_FALSE(sys_->Kill(static_cast<uint32_t>(child)));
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
