#include "platform/windows/hosts_win.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/path.h"
#include "os/hosts_file.h"
#include "platform/windows/win.h"

namespace keldrin::platform {
namespace {

// Another program (an editor, a virus scanner) may hold the file for a moment: a few tries before
// reporting; the next pass tries again anyway.
constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kWait{300};

// The new text is written here first, in the hosts file's own folder: ReplaceFileW needs both
// on one volume.
constexpr wchar_t kTempName[] = L"hosts.keldrin-new";

Error notRegular(std::string_view op, const std::filesystem::path& path) {
  return Error(std::string(op) + " " + PathText(path) + ": not a regular file");
}

// The whole file from its start.
Result<std::string> readHandle(HANDLE file, const std::filesystem::path& path) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    return std::unexpected(win::LastError("read " + PathText(path)));
  }
  // Straight into a string of the file's size (one read on every pass, no regrowing); the loop
  // still takes a file that grows meanwhile.
  LARGE_INTEGER size{};
  std::string data(GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (1 << 30)
                       ? static_cast<size_t>(size.QuadPart) + 1
                       : 16384,
                   '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - used, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(file, data.data() + used, want, &n, nullptr)) {
      return std::unexpected(win::LastError("read " + PathText(path)));
    }
    if (n == 0) break;
    used += n;
  }
  data.resize(used);
  return data;
}

// The file's bytes, nullopt when it does not exist.
Result<std::optional<std::string>> readFile(const std::filesystem::path& path) {
  // Shared for everything, so an editor or a security tool holding the file does not make us
  // fail where only reading is needed.
  win::Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD code = GetLastError();
    // A folder on the way that is missing means the file is missing too.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return std::unexpected(win::WinError("open " + PathText(path), code));
  }
  // A device (a link to one) would never end.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(notRegular("read", path));
  Result<std::string> data = readHandle(file.get(), path);
  if (!data) return std::unexpected(data.error());
  return std::optional<std::string>(std::move(*data));
}

// What the file holds now: "" when it does not exist.
Result<std::string> current(const std::filesystem::path& path) {
  Result<std::optional<std::string>> text = readFile(path);
  if (!text) return std::unexpected(text.error());
  return text->value_or("");
}

Error writeHandle(HANDLE file, std::string_view text, const std::filesystem::path& path) {
  while (!text.empty()) {
    DWORD chunk = text.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!WriteFile(file, text.data(), chunk, &written, nullptr)) {
      return win::LastError("write " + PathText(path));
    }
    text.remove_prefix(written);
  }
  return Error();
}

// Appends to the file of our own at `path` and flushes it.
Error appendTo(const std::filesystem::path& path, std::string_view text) {
  win::Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win::LastError("open " + PathText(path));
  if (Error err = writeHandle(file.get(), text, path)) return err;
  if (!FlushFileBuffers(file.get())) return win::LastError("flush " + PathText(path));
  if (!CloseHandle(file.release())) return win::LastError("close " + PathText(path));
  return Error();
}

// Deletes the file on every way out, unless kept.
class DeleteUnlessKept {
 public:
  explicit DeleteUnlessKept(std::filesystem::path path) : path_(std::move(path)) {}
  DeleteUnlessKept(const DeleteUnlessKept&) = delete;
  DeleteUnlessKept& operator=(const DeleteUnlessKept&) = delete;
  ~DeleteUnlessKept() {
    if (!kept_) DeleteFileW(path_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// A new file of our own at `path` holding the text, flushed to the disk and closed. CREATE_NEW
// never opens what is there, a link planted at the name included; a leftover of an earlier run
// (ended before it could rename it) is deleted first (a link itself, not what it points to).
Error writeNew(const std::filesystem::path& path, std::string_view text) {
  DeleteFileW(path.c_str());
  win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win::LastError("create " + PathText(path));
  if (Error err = writeHandle(file.get(), text, path)) return err;
  if (!FlushFileBuffers(file.get())) return win::LastError("flush " + PathText(path));
  // Closed by hand: the close itself can report a failed write.
  if (!CloseHandle(file.release())) return win::LastError("close " + PathText(path));
  return Error();
}

// Keeps the text that an in-place write is about to put in the hosts file, before it starts:
// through a file of its own and a rename, so the copy is whole or absent.
Error keepPending(const std::filesystem::path& pending, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(pending.parent_path(), ec);
  if (ec) return Error("create " + PathText(pending.parent_path()) + ": " + ec.message());
  std::filesystem::path temp = pending;
  temp += L".new";
  DeleteUnlessKept deleteTemp(temp);
  if (Error err = writeNew(temp, text)) return err;
  if (!MoveFileExW(temp.c_str(), pending.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::LastError("rename " + PathText(temp));
  }
  deleteTemp.keep();
  return Error();
}

// Gives the new file the hidden and system attributes of the one it replaced. ReplaceFileW does
// so on Windows (this then changes nothing); Wine's moves the new file over the old one and keeps
// none.
void keepAttributes(const std::filesystem::path& hosts, std::optional<DWORD> before) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD now = GetFileAttributesW(hosts.c_str());
  if (!before || now == INVALID_FILE_ATTRIBUTES || (now & kKept) == (*before & kKept)) return;
  DWORD wanted = (now & ~kKept) | (*before & kKept);
  // Nothing to do about a failure: the text is in place, which is what matters.
  (void)SetFileAttributesW(hosts.c_str(), wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL);
}

// The replacement: a new file with the text, checked against `expected` at the last moment and
// put in place by ReplaceFileW, which gives it the original's security descriptor, attributes
// and identity. Readers see the old file or the new one; a crash leaves one of them and at worst
// the temporary file, which the next write deletes.
Result<os::HostsWrite> replace(const std::filesystem::path& hosts, std::optional<DWORD> attributes,
                               std::string_view text, std::optional<std::string_view> expected) {
  const bool exists = attributes.has_value();
  const std::filesystem::path temp = hosts.parent_path() / kTempName;
  DeleteUnlessKept deleteTemp(temp);
  if (Error err = writeNew(temp, text)) return std::unexpected(err);

  // The pass read the file a while ago: a line the user saved since must not be lost. From the
  // last of these reads to the replacement is the only window left.
  if (expected) {
    std::string want(*expected);
    for (int round = 0;; ++round) {
      Result<std::string> now = current(hosts);
      if (!now) return std::unexpected(now.error());
      os::HostsSince since = os::CompareHosts(*now, want);
      if (since == os::HostsSince::kSame) break;
      if (since == os::HostsSince::kChanged || round == os::kHostsCatchUps)
        return os::HostsWrite::kChanged;
      if (Error err = appendTo(temp, std::string_view(*now).substr(want.size()))) {
        return std::unexpected(err);
      }
      want = std::move(*now);
    }
  }
  if (!exists) {
    // Nothing to keep the rights of; and one created meanwhile is not replaced.
    if (!MoveFileExW(temp.c_str(), hosts.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return std::unexpected(win::LastError("rename " + PathText(temp)));
    }
  } else if (!ReplaceFileW(hosts.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr)) {
    DWORD code = GetLastError();
    // ReplaceFileW can fail after the original has gone from its name: the new text must then
    // take the name, or there would be no hosts file at all.
    if (GetFileAttributesW(hosts.c_str()) == INVALID_FILE_ATTRIBUTES &&
        MoveFileExW(temp.c_str(), hosts.c_str(), MOVEFILE_WRITE_THROUGH)) {
      deleteTemp.keep();
      return os::HostsWrite::kWritten;
    }
    return std::unexpected(win::WinError("replace " + PathText(hosts), code));
  }
  deleteTemp.keep();
  keepAttributes(hosts, attributes);
  return os::HostsWrite::kWritten;
}

// Writes the file where it is: for a hosts file that cannot be replaced (held open by another
// program without delete sharing, or a link). The text is kept at `pending` first, so that a
// write cut short here is finished by the next read; without `expected` it is already there.
// Written over the existing file rather than recreated, which keeps its security descriptor and
// succeeds where CREATE_ALWAYS fails on a hidden or system file.
Result<os::HostsWrite> writeInPlace(const std::filesystem::path& hosts,
                                    const std::filesystem::path& pending, std::string_view text,
                                    std::optional<std::string_view> expected) {
  win::Handle file(CreateFileW(hosts.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win::LastError("open " + PathText(hosts)));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(notRegular("write", hosts));
  }
  std::string full(text);
  if (expected) {
    // Compared once more after the copy is kept, so that nothing appended while it was written
    // is written over.
    std::string want(*expected);
    bool kept = false;
    for (int round = 0;; ++round) {
      Result<std::string> now = readHandle(file.get(), hosts);
      if (!now) return std::unexpected(now.error());
      os::HostsSince since = os::CompareHosts(*now, want);
      if (since == os::HostsSince::kSame && kept) break;
      if (since == os::HostsSince::kChanged || round == os::kHostsCatchUps) {
        if (kept) DeleteFileW(pending.c_str());
        return os::HostsWrite::kChanged;
      }
      if (since == os::HostsSince::kAppended) {
        full.append(*now, want.size());
        want = std::move(*now);
      }
      if (Error err = keepPending(pending, full)) return std::unexpected(err);
      kept = true;
    }
  }
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) {
    return std::unexpected(win::LastError("write " + PathText(hosts)));
  }
  if (Error err = writeHandle(file.get(), full, hosts)) return std::unexpected(err);
  if (!SetEndOfFile(file.get()))
    return std::unexpected(win::LastError("truncate " + PathText(hosts)));
  if (!FlushFileBuffers(file.get())) {
    return std::unexpected(win::LastError("flush " + PathText(hosts)));
  }
  file.reset();
  // A copy left behind would only make the next read write this same text again.
  DeleteFileW(pending.c_str());
  return os::HostsWrite::kWritten;
}

Result<os::HostsWrite> writeOnce(const std::filesystem::path& hosts,
                                 const std::filesystem::path& pending, std::string_view text,
                                 std::optional<std::string_view> expected) {
  DWORD attributes = GetFileAttributesW(hosts.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  // Some tools mark the file read-only to keep others out; we are meant to write it. Left
  // cleared: putting it back would only make the next pass clear it again.
  if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    DWORD rest = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    (void)SetFileAttributesW(hosts.c_str(), rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL);
  }
  // A link is written through: replacing it by a file would change how the system is set up.
  if (!exists || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    Result<os::HostsWrite> replaced =
        replace(hosts, exists ? std::optional<DWORD>(attributes) : std::nullopt, text, expected);
    // Any failure to replace (most often another program holding the file without letting it be
    // deleted) leaves the file as it was: writing in place may still work.
    if (replaced) return replaced;
  }
  return writeInPlace(hosts, pending, text, expected);
}

Result<os::HostsWrite> writeWithRetries(const std::filesystem::path& hosts,
                                        const std::filesystem::path& pending, std::string_view text,
                                        std::optional<std::string_view> expected) {
  Result<os::HostsWrite> result = os::HostsWrite::kWritten;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A folder at the path stays one: no point in waiting for it.
    DWORD attributes = GetFileAttributesW(hosts.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(notRegular("write", hosts));
    }
    result = writeOnce(hosts, pending, text, expected);
    if (result) return result;
    // Every failed attempt waits, the last one too, so a file that stays locked costs the same
    // on every pass.
    std::this_thread::sleep_for(kWait);
  }
  return result;
}

// Puts the text of a write in place that was cut short into the hosts file.
Error finishPending(const std::filesystem::path& hosts, const std::filesystem::path& pending) {
  // Never through a link: what it points to would end up in a file that everyone reads.
  DWORD attributes = GetFileAttributesW(pending.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return notRegular("read", pending);
  }
  Result<std::optional<std::string>> text = readFile(pending);
  if (!text) return text.error();
  if (!*text) return Error();
  Result<os::HostsWrite> wrote = writeWithRetries(hosts, pending, **text, std::nullopt);
  if (!wrote) {
    return Error("finish the write cut short (kept in " + PathText(pending) +
                 "): " + wrote.error().message());
  }
  DeleteFileW(pending.c_str());
  return Error();
}

}  // namespace

Result<std::string> ReadHostsFile(const std::filesystem::path& hosts,
                                  const std::filesystem::path& pending) {
  if (Error err = finishPending(hosts, pending)) return std::unexpected(err);
  return current(hosts);
}

Result<os::HostsWrite> WriteHostsFile(const std::filesystem::path& hosts,
                                      const std::filesystem::path& pending, std::string_view text,
                                      std::string_view expected) {
  return writeWithRetries(hosts, pending, text, expected);
}

}  // namespace keldrin::platform
