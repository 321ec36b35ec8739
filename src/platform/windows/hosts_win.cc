// The file operations of the hosts-file writer on Windows: the replacement is ReplaceFileW, which
// gives the new file the old one's security descriptor, attributes and identity and keeps the
// old file under a backup name; handles for reading share everything, so that an editor or a
// security tool holding the file does not make us fail where only reading is needed.
#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "base/path.h"
#include "os/hosts_file.h"
#include "platform/windows/win.h"

namespace keldrin::platform {
namespace {

Error notRegular(std::string_view op, const std::filesystem::path& path) {
  return Error(std::string(op) + " " + PathText(path) + ": not a regular file");
}

Error seek(HANDLE file, uint64_t offset, std::string_view op, const std::filesystem::path& path) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
    return win::LastError(std::string(op) + " " + PathText(path));
  }
  return Error();
}

// The whole file from its start.
Result<std::string> readHandle(HANDLE file, const std::filesystem::path& path) {
  if (Error err = seek(file, 0, "read", path)) return err;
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

class WinFile final : public os::HostsFiles::File {
 public:
  WinFile(win::Handle handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  Result<std::string> ReadAll() override { return readHandle(handle_.get(), path_); }
  Error WriteAt(uint64_t offset, std::string_view bytes) override {
    if (Error err = seek(handle_.get(), offset, "write", path_)) return err;
    return writeHandle(handle_.get(), bytes, path_);
  }
  Error CutTo(uint64_t size) override {
    if (Error err = seek(handle_.get(), size, "truncate", path_)) return err;
    if (!SetEndOfFile(handle_.get())) return win::LastError("truncate " + PathText(path_));
    return Error();
  }
  // The end of file set first: that takes the space, or fails with the disk full and nothing
  // written.
  Error Reserve(uint64_t size) override {
    LARGE_INTEGER now{};
    if (!GetFileSizeEx(handle_.get(), &now))
      return win::LastError("make room in " + PathText(path_));
    if (static_cast<uint64_t>(now.QuadPart) >= size) return Error();
    if (Error err = seek(handle_.get(), size, "make room in", path_)) return err;
    if (!SetEndOfFile(handle_.get())) return win::LastError("make room in " + PathText(path_));
    return Error();
  }
  Error Sync() override {
    if (!FlushFileBuffers(handle_.get())) return win::LastError("flush " + PathText(path_));
    return Error();
  }
  // Closed by hand: the close itself can report a failed write.
  Error Close() override {
    if (!CloseHandle(handle_.release())) return win::LastError("close " + PathText(path_));
    return Error();
  }

 private:
  win::Handle handle_;
  std::filesystem::path path_;
};

os::HostsFiles::FilePtr holding(win::Handle handle, const std::filesystem::path& path) {
  return std::make_unique<WinFile>(std::move(handle), path);
}

// Gives the new file the hidden and system attributes of the one it replaced. ReplaceFileW does
// so on Windows (this then changes nothing); Wine's moves the new file over the old one and keeps
// none.
void keepAttributes(const std::filesystem::path& path, DWORD before) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD now = GetFileAttributesW(path.c_str());
  if (now == INVALID_FILE_ATTRIBUTES || (now & kKept) == (before & kKept)) return;
  DWORD wanted = (now & ~kKept) | (before & kKept);
  // Nothing to do about a failure: the text is in place, which is what matters.
  (void)SetFileAttributesW(path.c_str(), wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL);
}

class WinFiles final : public os::HostsFiles {
 public:
  Result<os::FileKind> Kind(const std::filesystem::path& path, bool followLinks,
                            std::string_view) override {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return os::FileKind::kMissing;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return os::FileKind::kOther;
    if (!followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return os::FileKind::kLink;
    }
    return os::FileKind::kFile;
  }

  Result<FilePtr> OpenToRead(const std::filesystem::path& path, bool followLinks) override {
    if (!followLinks) {
      DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return std::unexpected(notRegular("read", path));
      }
    }
    win::Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      DWORD code = GetLastError();
      // A folder on the way that is missing means the file is missing too.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FilePtr();
      return std::unexpected(win::WinError("open " + PathText(path), code));
    }
    // A device (a link to one) would never end.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      return std::unexpected(notRegular("read", path));
    }
    return holding(std::move(file), path);
  }

  // Written over the existing file rather than recreated, which keeps its security descriptor
  // and succeeds where CREATE_ALWAYS fails on a hidden or system file.
  Result<FilePtr> OpenInPlace(const std::filesystem::path& path) override {
    win::Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(win::LastError("open " + PathText(path)));
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      return std::unexpected(notRegular("write", path));
    }
    return holding(std::move(file), path);
  }

  // CREATE_NEW never opens what is there, a link planted at the name included; a leftover of an
  // earlier run is deleted first (a link itself, not what it points to). The rights and
  // attributes come with the replacement.
  Result<FilePtr> CreateNew(const std::filesystem::path& path,
                            const std::filesystem::path&) override {
    DeleteFileW(path.c_str());
    win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(win::LastError("create " + PathText(path)));
    return holding(std::move(file), path);
  }

  Error Append(const std::filesystem::path& path, std::string_view bytes) override {
    win::Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return win::LastError("open " + PathText(path));
    if (Error err = writeHandle(file.get(), bytes, path)) return err;
    if (!FlushFileBuffers(file.get())) return win::LastError("flush " + PathText(path));
    if (!CloseHandle(file.release())) return win::LastError("close " + PathText(path));
    return Error();
  }

  Result<bool> Replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path* keep) override {
    DWORD before = GetFileAttributesW(to.c_str());
    if (before == INVALID_FILE_ATTRIBUTES) {
      // Nothing to keep the rights of; and one created meanwhile is not replaced.
      if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(win::LastError("rename " + PathText(from)));
      }
      return false;
    }
    if (keep != nullptr) DeleteFileW(keep->c_str());
    if (!ReplaceFileW(to.c_str(), from.c_str(), keep != nullptr ? keep->c_str() : nullptr, 0,
                      nullptr, nullptr)) {
      DWORD code = GetLastError();
      // ReplaceFileW can fail after the original has gone from its name: the new text must then
      // take the name, or there would be no hosts file at all.
      if (GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES &&
          MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return keep != nullptr && GetFileAttributesW(keep->c_str()) != INVALID_FILE_ATTRIBUTES;
      }
      return std::unexpected(win::WinError("replace " + PathText(to), code));
    }
    keepAttributes(to, before);
    return keep != nullptr;
  }

  Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return win::LastError("rename " + PathText(from));
    }
    return Error();
  }

  void Remove(const std::filesystem::path& path) override { DeleteFileW(path.c_str()); }

  Error MakeFolders(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("create " + PathText(dir) + ": " + ec.message());
    return Error();
  }

  // MOVEFILE_WRITE_THROUGH has done it.
  void SyncFolder(const std::filesystem::path&) override {}

  // Some tools mark the file read-only to keep others out; we are meant to write it. Left
  // cleared: putting it back would only make the next pass clear it again.
  void MakeWritable(const std::filesystem::path& path) override {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
      return;
    }
    DWORD rest = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    (void)SetFileAttributesW(path.c_str(), rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL);
  }

  void Sleep(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }
};

}  // namespace
}  // namespace keldrin::platform

namespace keldrin::os {

std::unique_ptr<HostsFiles> NewHostsFiles() { return std::make_unique<platform::WinFiles>(); }

// Both beside the hosts file: ReplaceFileW needs the new file and the backup on its volume.
HostsPaths HostsPathsFor(const std::filesystem::path& hosts, const std::filesystem::path& pending) {
  return {.hosts = hosts,
          .temp = hosts.parent_path() / L"hosts.keldrin-new",
          .old = hosts.parent_path() / L"hosts.keldrin-old",
          .pending = pending};
}

}  // namespace keldrin::os
