// The Windows System: the shared contract, and what only this adapter has (%SystemRoot%, the
// read-only and locked hosts file, registry types, Winsock, Toolhelp). The hosts file lives in a
// temporary folder that SystemRoot points at; registry keys only below
// SOFTWARE\KeldrinContractTest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "os/data_dir.h"
#include "os/hosts_file.h"
#include "os/system.h"
#include "platform/windows/win.h"
#include "tests/fakes/faulty_hosts_files.h"
#include "tests/os/system_contract.h"
#include "tests/platform/windows/scoped_env_win.h"

namespace keldrin::os {
namespace {

namespace win = platform::win;
using platform::ScopedEnv;

constexpr wchar_t kTestKey[] = L"SOFTWARE\\KeldrinContractTest";

void deleteTestKeys() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestKey); }

// Where the adapter keeps the text of a write in place until it is done.
std::filesystem::path pendingPath() { return DataDir() / L"hosts.pending"; }

// A fresh folder standing in for %SystemRoot%, with the folder the hosts file goes in.
class SystemRootFolder {
 public:
  SystemRootFolder() : dir_(make()), env_(L"SystemRoot", dir_.native()) {}
  ~SystemRootFolder() {
    std::error_code ignored;
    std::filesystem::permissions(hosts(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  SystemRootFolder(const SystemRootFolder&) = delete;
  SystemRootFolder& operator=(const SystemRootFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path hosts() const { return dir_ / "System32" / "drivers" / "etc" / "hosts"; }

 private:
  static std::filesystem::path make() {
    static std::atomic<int> counter{0};
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("keldrin-sysroot-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "System32" / "drivers" / "etc");
    return dir;
  }
  std::filesystem::path dir_;
  ScopedEnv env_;
};

std::string readAll(const std::filesystem::path& path) {
  win::Handle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  std::string data;
  char buffer[4096];
  DWORD n = 0;
  while (file && ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    data.append(buffer, n);
  }
  return data;
}

void writeAll(const std::filesystem::path& path, std::string_view text) {
  win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file) << path;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
}

struct WindowsHarness {
  WindowsHarness() { deleteTestKeys(); }
  ~WindowsHarness() { deleteTestKeys(); }
  System& sys() { return *system; }

  SystemRootFolder root;
  std::unique_ptr<System> system = NewSystem();
};

INSTANTIATE_TYPED_TEST_SUITE_P(Windows, SystemContract, WindowsHarness);

class WindowsSystem : public testing::Test {
 protected:
  static constexpr std::string_view kKey = "SOFTWARE\\KeldrinContractTest\\Adapter";

  WindowsHarness harness_;
  System& sys_ = harness_.sys();
};

TEST_F(WindowsSystem, ReadOnlyHostsFileIsWrittenAndLeftWritable) {
  const std::filesystem::path hosts = harness_.root.hosts();
  writeAll(hosts, "old");
  ASSERT_TRUE(SetFileAttributesW(hosts.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  EXPECT_EQ(sys_.WriteHosts("new", "old"), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(readAll(hosts), "new");
  // Wine running as root writes a read-only file anyway (it maps the attribute onto Unix mode
  // bits), so there only this check shows that the attribute was cleared.
  DWORD attributes = GetFileAttributesW(hosts.c_str());
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
  // Its other attributes stay.
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// The names in the folder.
std::vector<std::wstring> names(const std::filesystem::path& dir) {
  std::vector<std::wstring> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(entry.path().filename().native());
  }
  return out;
}

TEST_F(WindowsSystem, HostsFileIsReplacedKeepingItsAttributes) {
  const std::filesystem::path hosts = harness_.root.hosts();
  writeAll(hosts, "old");
  ASSERT_TRUE(SetFileAttributesW(hosts.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // A reader that has the old file open (sharing delete, as readers that let the file be
  // replaced do) reads it whole, whatever happens meanwhile.
  win::Handle reader(CreateFileW(hosts.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);

  EXPECT_EQ(sys_.WriteHosts("new text", "old"), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(readAll(hosts), "new text");
  char buffer[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "old");
  reader.reset();  // (Wine keeps the old file under another name while it is open)
  DWORD attributes = GetFileAttributesW(hosts.c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_SYSTEM, 0u);
  EXPECT_EQ(names(hosts.parent_path()), std::vector<std::wstring>{L"hosts"});
  EXPECT_FALSE(std::filesystem::exists(pendingPath()));
}

// The file's identity: its volume and index.
std::pair<DWORD, uint64_t> identity(const std::filesystem::path& path) {
  win::Handle file(CreateFileW(path.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !GetFileInformationByHandle(file.get(), &info)) return {0, 0};
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

TEST_F(WindowsSystem, AHostsFileThatCannotBeReplacedIsWrittenInPlace) {
  const std::filesystem::path hosts = harness_.root.hosts();
  writeAll(hosts, "old");
  const auto before = identity(hosts);
  // Something in the way of the replacement (on Windows, most often a program holding the file
  // without letting it be deleted, which Wine does not refuse): a folder where its new text goes.
  const std::filesystem::path inTheWay = hosts.parent_path() / L"hosts.keldrin-new";
  std::filesystem::create_directory(inTheWay);
  EXPECT_EQ(sys_.WriteHosts("new", "old"), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(readAll(hosts), "new");
  EXPECT_EQ(identity(hosts), before) << "the same file, written where it is";
  EXPECT_FALSE(std::filesystem::exists(pendingPath())) << "the copy goes once the write is done";
  EXPECT_EQ(sys_.WriteHosts("lost", "old"), Result<HostsWrite>(HostsWrite::kChanged));
  EXPECT_EQ(readAll(hosts), "new");
  std::filesystem::remove(inTheWay);
}

TEST_F(WindowsSystem, AWriteInPlaceCutShortIsFinishedByTheNextRead) {
  const std::filesystem::path hosts = harness_.root.hosts();
  const std::string text = "127.0.0.1 localhost\r\n# mine\r\n" + std::string(4000, 'x') + "\r\n";
  std::filesystem::create_directories(pendingPath().parent_path());
  writeAll(pendingPath(), text);
  writeAll(hosts, text.substr(0, 100));  // what a kill in the middle of the write left
  EXPECT_EQ(sys_.ReadHosts().value_or("?"), text);
  EXPECT_EQ(readAll(hosts), text);
  EXPECT_FALSE(std::filesystem::exists(pendingPath()));
}

TEST_F(WindowsSystem, LockedHostsFileIsRetriedThenReported) {
  const std::filesystem::path hosts = harness_.root.hosts();
  writeAll(hosts, "kept");
  // Held without sharing, as an editor or a scanner may hold it.
  win::Handle holder(
      CreateFileW(hosts.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder);

  // Unreadable is an error, not an empty file that the pass would then fill.
  Result<std::string> read = sys_.ReadHosts();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with("open " + PathText(hosts) + ": "))
      << read.error().message();

  // The writer the System uses, its waits recorded rather than waited.
  std::unique_ptr<HostsFiles> real = NewHostsFiles();
  FaultyFiles files(*real);
  const HostsPaths at = HostsPathsFor(hosts, pendingPath());
  Result<HostsWrite> wrote = WriteHostsFile(files, at, "new", "kept");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(),
            "open " + PathText(hosts) + ": " + win::SystemMessage(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(files.sleeps, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(300)))
      << "five attempts, each followed by a wait of 300 ms";

  // Held only for a moment: a later attempt succeeds.
  files.sleeps.clear();
  files.onSleep = [&holder] { holder.reset(); };
  wrote = WriteHostsFile(files, at, "new", "kept");
  EXPECT_EQ(wrote, Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(files.sleeps.size(), 1u);
  EXPECT_EQ(readAll(hosts), "new");
  EXPECT_FALSE(std::filesystem::exists(pendingPath()));
}

TEST_F(WindowsSystem, HostsPathFollowsSystemRoot) {
  // The machine's own file is only read here, never written.
  const std::string machine = readAll("C:\\Windows\\System32\\drivers\\etc\\hosts");
  ASSERT_FALSE(machine.empty()) << "the machine's hosts file is needed to tell it apart";
  writeAll(harness_.root.hosts(), "ours");
  struct Case {
    std::optional<std::wstring> root;
    std::string want;
  } cases[] = {
      {std::nullopt, machine},
      {L"", machine},
      {harness_.root.dir().native() + L"\\", "ours"},
      {harness_.root.dir().native() + L"\\System32\\..", "ours"},
  };
  for (const Case& c : cases) {
    std::string row = c.root ? win::Narrow(*c.root) : "(unset)";
    ScopedEnv env(L"SystemRoot", c.root);
    EXPECT_EQ(sys_.ReadHosts().value_or("?"), c.want) << row;
  }
}

// Reads the value as stored: its type and raw bytes.
std::pair<DWORD, std::string> raw(std::string_view path, const wchar_t* name) {
  DWORD type = 0, size = 0;
  std::wstring key = win::Widen(path);
  LSTATUS s = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type,
                           nullptr, &size);
  if (s != ERROR_SUCCESS) return {0, "error " + std::to_string(s)};
  std::string data(size, '\0');
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
               &size);
  data.resize(size);
  return {type, data};
}

std::string bytes(std::wstring_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

TEST_F(WindowsSystem, WritesRegSzWithItsNulAndRegDword) {
  const std::string key(kKey);
  ASSERT_FALSE(sys_.SetValue({key, "Text", ValueKind::kString, "Z\xC3\xBCrich", 0}));
  ASSERT_FALSE(sys_.SetValue({key, "Number", ValueKind::kNumber, "", 0x01020304}));
  std::vector<std::string> items = {"a.com"};
  ASSERT_FALSE(sys_.SetList(key + "\\List", items));

  using Raw = std::pair<DWORD, std::string>;
  EXPECT_EQ(raw(key, L"Text"), Raw(REG_SZ, bytes(std::wstring_view(L"Z\u00FCrich\0", 7))));
  EXPECT_EQ(raw(key, L"Number"), Raw(REG_DWORD, std::string("\x04\x03\x02\x01", 4)));
  EXPECT_EQ(raw(key + "\\List", L"1"), Raw(REG_SZ, bytes(std::wstring_view(L"a.com\0", 6))));
  EXPECT_EQ(sys_.GetValue(key, "Text").value().Str, "Z\xC3\xBCrich");
}

TEST_F(WindowsSystem, RegistryTypesAndTheirRestore) {
  const std::string key(kKey);
  const std::wstring wkey = win::Widen(key);
  auto put = [&](const wchar_t* name, DWORD type, std::string_view data) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), name, type, data.data(),
                              static_cast<DWORD>(data.size())),
              ERROR_SUCCESS)
        << win::Narrow(name);
  };
  const RegValue other{true, ValueKind::kOther, "", 0};
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string data;
    RegValue want;
    RegValue restored;  // what GetValue reads after RestoreValue of `want`
  } cases[] = {
      // Text as stored, not expanded; written back as REG_SZ.
      {L"Expand",
       REG_EXPAND_SZ,
       bytes(std::wstring_view(L"%SystemRoot%\\x\0", 15)),
       {true, ValueKind::kString, "%SystemRoot%\\x", 0},
       {true, ValueKind::kString, "%SystemRoot%\\x", 0}},
      // Up to the first NUL, and also without the NUL that should end it.
      {L"Nul",
       REG_SZ,
       bytes(std::wstring_view(L"ab\0cd\0", 6)),
       {true, ValueKind::kString, "ab", 0},
       {true, ValueKind::kString, "ab", 0}},
      {L"Unended",
       REG_SZ,
       bytes(L"abc"),
       {true, ValueKind::kString, "abc", 0},
       {true, ValueKind::kString, "abc", 0}},
      {L"Empty", REG_SZ, "", {true, ValueKind::kString, "", 0}, {true, ValueKind::kString, "", 0}},
      {L"Dword",
       REG_DWORD,
       std::string("\xFF\xFF\xFF\xFF", 4),
       {true, ValueKind::kNumber, "", 0xFFFFFFFF},
       {true, ValueKind::kNumber, "", 0xFFFFFFFF}},
      {L"Qword", REG_QWORD, std::string(8, '\x01'), other, {}},
      {L"Binary", REG_BINARY, std::string("\x00\xFF", 2), other, {}},
      {L"Multi", REG_MULTI_SZ, bytes(std::wstring_view(L"a\0b\0\0", 5)), other, {}},
      {L"None", REG_NONE, "", other, {}},
      {L"BigEndian", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x00\x01", 4), other, {}},
      // Not a number we could put back as it was.
      {L"ShortDword", REG_DWORD, std::string("\x01\x00", 2), other, {}},
  };
  for (const Case& c : cases) {
    std::string name = win::Narrow(c.name);
    put(c.name, c.type, c.data);
    Result<RegValue> got = sys_.GetValue(key, name);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << name;

    ASSERT_FALSE(sys_.SetValue({key, name, ValueKind::kNumber, "", 7})) << name;
    ASSERT_FALSE(sys_.RestoreValue(key, name, *got)) << name;
    EXPECT_EQ(sys_.GetValue(key, name).value(), c.restored) << name;
    if (c.restored.Existed) {
      EXPECT_EQ(raw(key, c.name).first,
                static_cast<DWORD>(c.restored.Kind == ValueKind::kString ? REG_SZ : REG_DWORD))
          << name;
    }
  }
}

TEST_F(WindowsSystem, SetListKeepsEmptyKeysAndRefusesKeysWithSubkeys) {
  const std::string list = std::string(kKey) + "\\List";
  ASSERT_FALSE(sys_.SetList(list, {}));
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::Widen(list).c_str(), 0, KEY_QUERY_VALUE, &h),
            ERROR_SUCCESS);
  DWORD values = 99;
  EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(values, 0u);

  // A key with a subkey is not replaced, and keeps what it held.
  std::vector<std::string> old = {"a.com", "b.com"}, fresh = {"c.com"};
  ASSERT_FALSE(sys_.SetList(list, old));
  ASSERT_FALSE(sys_.SetValue({list + "\\Sub", "V", ValueKind::kNumber, "", 1}));
  Error err = sys_.SetList(list, fresh);
  EXPECT_TRUE(err.message().starts_with("delete " + list + ": ")) << err.message();
  EXPECT_EQ(sys_.GetValue(list, "2").value().Str, "b.com");
}

TEST_F(WindowsSystem, ResolveKeepsPublicIPv4) {
  // Address literals need no network, and go through the same filter as names.
  struct Case {
    const char* host;
    std::vector<std::string> want;
  } cases[] = {
      {"1.2.3.4", {"1.2.3.4"}}, {"::ffff:1.2.3.4", {"1.2.3.4"}},
      {"localhost", {}},        {"0.0.0.0", {}},
      {"127.0.0.1", {}},        {"127.255.0.9", {}},
      {"::ffff:127.0.0.1", {}}, {"::1", {}},
      {"2001:db8::1", {}},      {"", {}},  // would be this machine's own addresses
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys_.Resolve(c.host), c.want) << c.host;
  }
}

std::filesystem::path ownImage() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  return std::filesystem::path(std::wstring(buffer, n));
}

// A process started suspended, so it stays put until killed; ended on every way out. `args`
// follow the program on its command line; `folder` is its current folder when given.
struct Child {
  explicit Child(const std::filesystem::path& exe, std::wstring_view args = L"",
                 const std::filesystem::path& folder = {}) {
    std::wstring line = win::QuoteArg(exe.native());
    if (!args.empty()) line += L" " + std::wstring(args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
      process = win::Handle(info.hProcess);
      thread = win::Handle(info.hThread);
      pid = info.dwProcessId;
    }
  }
  ~Child() {
    if (process) TerminateProcess(process.get(), 9);
  }
  win::Handle process, thread;
  uint32_t pid = 0;
};

TEST_F(WindowsSystem, ProcessesAndKill) {
  const std::filesystem::path exe = harness_.root.dir() / "keldrin probe.exe";
  std::filesystem::copy_file(ownImage(), exe);
  const std::filesystem::path folder = harness_.root.dir() / "work";
  std::filesystem::create_directory(folder);
  Child child(exe, LR"(--host-resolver-rules="MAP * 1.2.3.4" "two words" C:\x\)", folder);
  ASSERT_TRUE(child.process) << win::SystemMessage(GetLastError());

  Result<std::vector<Proc>> procs = sys_.Processes();
  ASSERT_TRUE(procs.has_value()) << procs.error().message();
  auto find = [&](uint32_t pid) -> Proc {
    for (const Proc& p : *procs) {
      if (p.PID == pid) return p;
    }
    return {};
  };
  const uint32_t self = GetCurrentProcessId();
  const Proc me = find(self);
  EXPECT_EQ(me.Name, "keldrin_tests.exe");
  EXPECT_EQ(me.Path, PathText(ownImage()));
  EXPECT_NE(me.Start, 0u);
  ASSERT_FALSE(me.Args.empty());
  EXPECT_EQ(std::filesystem::path(me.Args[0]).filename(), "keldrin_tests.exe");
  // The version resource these tests carry; a copy under another name keeps it.
  EXPECT_EQ(me.OriginalName, "keldrin_tests.exe");
  EXPECT_EQ(me.InternalName, "keldrin_tests");
  EXPECT_EQ(me.ProductName, "Keldrin tests");
  const Proc c = find(child.pid);
  EXPECT_EQ(c.Name, "keldrin probe.exe");
  EXPECT_EQ(c.Path, PathText(exe));
  EXPECT_EQ(c.Args, (std::vector<std::string>{PathText(exe), "--host-resolver-rules=MAP * 1.2.3.4",
                                              "two words", R"(C:\x\)"}));
  EXPECT_EQ(c.OriginalName, "keldrin_tests.exe");
  // Read once and kept: the next list gives the same records.
  Result<std::vector<Proc>> again = sys_.Processes();
  ASSERT_TRUE(again.has_value());
  for (const Proc& p : *again) {
    if (p.PID == child.pid) {
      EXPECT_EQ(p, c);
    }
  }

  // Files as the process names them: from its current folder, or by a full path. Only small
  // local regular files.
  std::ofstream(folder / "manifest.json", std::ios::binary) << R"({"permissions": ["proxy"]})";
  EXPECT_EQ(sys_.ReadProcessFile(child.pid, "manifest.json", 1024).value_or("?"),
            R"({"permissions": ["proxy"]})");
  EXPECT_EQ(sys_.ReadProcessFile(child.pid, PathText(folder / "manifest.json"), 1024).value_or("?"),
            R"({"permissions": ["proxy"]})");
  EXPECT_FALSE(sys_.ReadProcessFile(child.pid, "manifest.json", 10).has_value());
  EXPECT_FALSE(sys_.ReadProcessFile(child.pid, "missing.json", 1024).has_value());
  EXPECT_FALSE(
      sys_.ReadProcessFile(child.pid, R"(\\server\share\manifest.json)", 1024).has_value());

  // Only a process as this thread's last list showed it is closed: one started since, which may
  // have an id that was listed for another, is left alone.
  Child later(exe);
  ASSERT_TRUE(later.process);
  EXPECT_EQ(sys_.Kill(later.pid).message(),
            "process " + std::to_string(later.pid) + " was not in the process list");
  EXPECT_EQ(WaitForSingleObject(later.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_FALSE(sys_.Kill(child.pid));
  ASSERT_EQ(WaitForSingleObject(child.process.get(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child.process.get(), &code));
  EXPECT_EQ(code, 1u);
  // Once no handle keeps it, the ended process cannot be opened any more. Wine lets it be opened
  // (and "terminated" without error) for a few hundred milliseconds after its last handle is
  // closed, until the wineserver has let it go: hence the wait.
  child.process.reset();
  child.thread.reset();
  Error err;
  for (int i = 0; i < 100 && !err.message().starts_with("open process "); ++i) {
    if (i > 0) Sleep(50);
    err = sys_.Kill(child.pid);
  }
  EXPECT_TRUE(err.message().starts_with("open process " + std::to_string(child.pid) + ": "))
      << err.message();
  EXPECT_TRUE(sys_.Kill(0));
}

}  // namespace
}  // namespace keldrin::os
