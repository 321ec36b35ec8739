#include "platform/windows/processes_win.h"

#include <windows.h>
// After windows.h.
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <optional>

#include "platform/windows/win.h"

namespace keldrin::platform {
namespace {

// The longest path a process image can have, in UTF-16 units.
constexpr size_t kImagePathUnits = 32768;
// The longest command line Windows takes, in UTF-16 units.
constexpr size_t kCommandLineUnits = 32768;
// A process whose command line cannot be read yet (it was caught in its first moments, before
// its parameters were written) is tried again this many times before it counts as unreadable.
constexpr int kCommandLineTries = 3;

// The wide entry as Process32FirstW expects its size; a different size makes every walk fail.
static_assert(sizeof(PROCESSENTRY32W) == 568);

// Where a 64-bit process keeps its parameters: PEB.ProcessParameters, and in
// RTL_USER_PROCESS_PARAMETERS the current folder's path and the command line (UNICODE_STRINGs).
// Fixed by the 64-bit layout since Windows XP x64; the same under Wine. A 32-bit process on
// 64-bit Windows keeps a 64-bit copy of both as well.
constexpr size_t kPebParameters = 0x20;
constexpr size_t kParametersFolder = 0x38;
constexpr size_t kParametersCommandLine = 0x70;

struct RemoteString {
  USHORT length;  // bytes
  USHORT maximumLength;
  ULONG padding;
  ULONGLONG buffer;
};
static_assert(sizeof(RemoteString) == 16);

bool readRemote(HANDLE process, ULONGLONG at, void* out, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(at)), out,
                           size, &got) &&
         got == size;
}

// One string of the process's parameters (kParametersFolder, kParametersCommandLine); nullopt
// when it cannot be read. `process` needs PROCESS_QUERY_LIMITED_INFORMATION and PROCESS_VM_READ.
// NtQueryInformationProcess(ProcessCommandLineInformation) would be shorter, but Wine does not
// answer it.
std::optional<std::wstring> parameter(HANDLE process, size_t offset) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &size) !=
          0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  ULONGLONG params = 0;
  if (!readRemote(process, reinterpret_cast<uintptr_t>(basic.PebBaseAddress) + kPebParameters,
                  &params, sizeof params) ||
      params == 0) {
    return std::nullopt;
  }
  RemoteString text{};
  if (!readRemote(process, params + offset, &text, sizeof text)) return std::nullopt;
  if (text.length == 0) return std::wstring();
  if (text.buffer == 0 || text.length % 2 != 0 || text.length / 2 > kCommandLineUnits) {
    return std::nullopt;
  }
  std::wstring out(text.length / 2, L'\0');
  if (!readRemote(process, text.buffer, out.data(), text.length)) return std::nullopt;
  return out;
}

// The words of a command line, split as the C runtime and Chromium split them.
std::vector<std::string> words(const std::wstring& line) {
  std::vector<std::string> out;
  if (line.empty()) return out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  if (argv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(win::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// What the executable's version resource names it: OriginalFilename, InternalName, ProductName,
// from the first of its languages that has them.
void versionNames(const std::wstring& file, os::Proc& p) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return;
  std::vector<std::wstring> languages;
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* list = nullptr;
  UINT bytes = 0;
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&list),
                     &bytes)) {
    for (UINT i = 0; i < bytes / sizeof(Translation); ++i) {
      wchar_t name[9];
      swprintf(name, 9, L"%04x%04x", list[i].language, list[i].codePage);
      languages.emplace_back(name);
    }
  }
  // Where the table of languages is missing: US English in Unicode and in Windows Latin-1.
  languages.insert(languages.end(), {L"040904b0", L"040904e4"});
  auto value = [&](const wchar_t* what) -> std::string {
    for (const std::wstring& language : languages) {
      std::wstring key = L"\\StringFileInfo\\" + language + L"\\" + what;
      wchar_t* text = nullptr;
      UINT units = 0;
      if (VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &units) &&
          text != nullptr && units > 0) {
        return win::Narrow(std::wstring_view(text, wcsnlen(text, units)));
      }
    }
    return "";
  };
  p.OriginalName = value(L"OriginalFilename");
  p.InternalName = value(L"InternalName");
  p.ProductName = value(L"ProductName");
}

}  // namespace

std::string ImagePath(HANDLE process) {
  std::wstring buffer(kImagePathUnits, L'\0');
  DWORD n = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &n)) return "";
  return win::Narrow(std::wstring_view(buffer.data(), n));
}

uint64_t StartOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

void ProcessList::versionOf(os::Proc& p, std::map<std::string, Version>& read) {
  if (p.Path.empty()) return;
  const std::wstring file = win::Widen(p.Path);
  // The same file: same size and times. A file put in the place of another under its name is
  // read anew.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return;
  auto whole = [](DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; };
  const Version now{whole(data.nFileSizeHigh, data.nFileSizeLow),
                    whole(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime),
                    whole(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime)};
  for (const std::map<std::string, Version>* cache : {&read, &versions_}) {
    auto it = cache->find(p.Path);
    if (it != cache->end() && it->second.size == now.size && it->second.written == now.written &&
        it->second.created == now.created) {
      p.OriginalName = it->second.original;
      p.InternalName = it->second.internal;
      p.ProductName = it->second.product;
      read[p.Path] = it->second;
      return;
    }
  }
  versionNames(file, p);
  read[p.Path] =
      Version{now.size, now.written, now.created, p.OriginalName, p.InternalName, p.ProductName};
}

Result<std::vector<os::Proc>> ProcessList::Read() {
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::unexpected(win::LastError("snapshot processes"));
  struct Entry {
    uint32_t pid;
    std::string name;
  };
  std::vector<Entry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // A failure while walking ends the list: what was read so far is still a good answer.
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    entries.push_back(
        {entry.th32ProcessID,
         win::Narrow(std::wstring_view(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH)))});
  }

  std::vector<os::Proc> procs;
  procs.reserve(entries.size());
  MutexLock lock(mu_);
  std::map<uint32_t, Known> seen;
  std::map<std::string, Version> versions;
  for (Entry& e : entries) {
    // One handle tells the start; the rest is read only for a process not met before.
    win::Handle limited(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.pid));
    const uint64_t start = limited ? StartOf(limited.get()) : 0;
    auto known = known_.find(e.pid);
    if (known != known_.end() && start != 0 && known->second.proc.Start == start &&
        known->second.proc.Name == e.name &&
        (!known->second.proc.Args.empty() || known->second.tries >= kCommandLineTries)) {
      procs.push_back(known->second.proc);
      seen.insert(std::move(*known));
      continue;
    }
    Known k{.proc = {.PID = e.pid, .Name = std::move(e.name), .Start = start}};
    if (known != known_.end() && known->second.proc.Start == start) {
      k.tries = known->second.tries;
    }
    if (limited) k.proc.Path = ImagePath(limited.get());
    win::Handle reader(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, e.pid));
    if (std::optional<std::wstring> line =
            reader ? parameter(reader.get(), kParametersCommandLine) : std::nullopt) {
      k.proc.Args = words(*line);
    }
    // A process that cannot be looked into (a protected one, the system's) never will be.
    if (k.proc.Args.empty()) k.tries = reader ? k.tries + 1 : kCommandLineTries;
    versionOf(k.proc, versions);
    procs.push_back(k.proc);
    if (start != 0) seen.emplace(e.pid, std::move(k));
  }
  // Kept while a process of the file runs.
  for (const auto& [pid, k] : seen) {
    if (auto it = versions_.find(k.proc.Path); it != versions_.end()) versions.insert(*it);
  }
  known_ = std::move(seen);
  versions_ = std::move(versions);
  return procs;
}

Result<std::string> ReadProcessFile(uint32_t pid, std::string_view path, size_t maxBytes) {
  const std::string what = "read " + std::string(path);
  std::filesystem::path file(win::Widen(path));
  // A name on another machine could keep the watch waiting for the network: none is read.
  if (path.starts_with("\\\\") || path.starts_with("//")) return Fail(what + ": not a local file");
  if (!file.is_absolute()) {
    win::Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process) return std::unexpected(win::LastError("open process " + std::to_string(pid)));
    std::optional<std::wstring> folder = parameter(process.get(), kParametersFolder);
    if (!folder || folder->empty()) return Fail(what + ": the process's folder cannot be read");
    if (folder->starts_with(L"\\\\")) return Fail(what + ": not a local file");
    file = std::filesystem::path(*folder) / file;
  }
  win::Handle h(CreateFileW(file.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win::LastError(what));
  // A pipe or a device named by the process must not hold the watch.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return Fail(what + ": not a regular file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return std::unexpected(win::LastError(what));
  if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > maxBytes) {
    return Fail(what + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  std::string data(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!data.empty() &&
      (!ReadFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr))) {
    return std::unexpected(win::LastError(what));
  }
  data.resize(got);
  return data;
}

}  // namespace keldrin::platform
