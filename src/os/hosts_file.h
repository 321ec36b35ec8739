// The hosts file as System's ReadHosts and WriteHosts promise it, written once for every system
// over the few file operations it is made of (HostsFiles), which each platform supplies.
//
// A write replaces the file at once: the new text goes to a file of our own beside it, is
// checked against the text the pass read at the last moment (lines the user appended meanwhile
// are carried over) and takes the file's place in one step, which keeps the old file until what
// was appended to it late is carried over too. Where the file cannot be replaced (a bind mount,
// a link, a file held without delete sharing) it is written where it is, behind a copy of the
// text kept at `pending`. A write cut short by a death is finished by the next read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/system.h"

namespace keldrin::os {

// What is at a path.
enum class FileKind : uint8_t { kMissing, kFile, kLink, kOther };

// The file operations a hosts-file write is made of. Errors read "op path: message". Stateless:
// may be called from several threads at once.
class HostsFiles {
 public:
  // One open file; closed when destroyed.
  class File {
   public:
    virtual ~File() = default;
    // The whole file from its start, a file that grows meanwhile read to its end.
    virtual Result<std::string> ReadAll() = 0;
    virtual Error WriteAt(uint64_t offset, std::string_view bytes) = 0;
    // Cuts the file (or extends it with zeros) to `size` bytes.
    virtual Error CutTo(uint64_t size) = 0;
    // Makes sure the file has room for `size` bytes, extending it with zeros where it is shorter,
    // so that writing them cannot run out of space; the file as it was when there is no room.
    // Where the file system cannot reserve, nothing is done.
    virtual Error Reserve(uint64_t size) = 0;
    // Returns once what was written would survive a power cut.
    virtual Error Sync() = 0;
    // Closes it now: a failure is a write the system could not finish.
    virtual Error Close() = 0;
  };
  using FilePtr = std::unique_ptr<File>;

  virtual ~HostsFiles() = default;

  // What is at `path`; a link itself unless `followLinks`. A failure to look is an error "`op`
  // path: ...".
  virtual Result<FileKind> Kind(const std::filesystem::path& path, bool followLinks,
                                std::string_view op) = 0;
  // An existing file opened for reading, nullptr when there is none. Never waits (a FIFO) and
  // reads nothing but a regular file ("read path: not a regular file"); with `followLinks` false
  // a link is an error too. Lets the file be replaced, renamed or removed while open.
  virtual Result<FilePtr> OpenToRead(const std::filesystem::path& path, bool followLinks) = 0;
  // The file opened to be read and written where it is, through a link, created when missing.
  virtual Result<FilePtr> OpenInPlace(const std::filesystem::path& path) = 0;
  // A new file of our own at `path`, opened for writing: whatever is there (a leftover, a link
  // planted there) is removed first, never written through. Where the system keeps owner, mode
  // and attributes with the file rather than taking them over on a replacement, it gets those of
  // `like` (when that is not empty and exists).
  virtual Result<FilePtr> CreateNew(const std::filesystem::path& path,
                                    const std::filesystem::path& like) = 0;
  // Adds the bytes at the end of the file, created when missing, and syncs them.
  virtual Error Append(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Puts the file at `from` in the place of the one at `to`, in one step. When `keep` is given and
  // the system can, the file that was at `to` is then at `*keep` (true) until removed; otherwise
  // it is gone (false). A file left at `*keep` before is replaced.
  virtual Result<bool> Replace(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::filesystem::path* keep) = 0;
  // Renames `from` to `to`, replacing what is there.
  virtual Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes the file if it is there; nothing to do about a failure.
  virtual void Remove(const std::filesystem::path& path) = 0;
  // The folder and its missing parents.
  virtual Error MakeFolders(const std::filesystem::path& dir) = 0;
  // Makes the folder's entries (a rename, a new or removed file) survive a power cut, where the
  // system does not do that with the change itself.
  virtual void SyncFolder(const std::filesystem::path& dir) = 0;
  // Lets an existing file be written that an attribute marks read-only, where one can.
  virtual void MakeWritable(const std::filesystem::path& path) = 0;
  virtual void Sleep(std::chrono::milliseconds time) = 0;
};

// The names one write works with.
struct HostsPaths {
  std::filesystem::path hosts;
  // The new text is written here first, beside the file: on its volume, so that it can take the
  // file's place in one step.
  std::filesystem::path temp;
  // Where a replacement keeps the old file until the lines appended to it late are carried over.
  std::filesystem::path old;
  // The text of a write in place, kept until it is done.
  std::filesystem::path pending;
};

// The file's bytes; "" when it does not exist. A write cut short by a death is finished first:
// the text of one in place put in place, the lines appended late to a replaced file carried over.
Result<std::string> ReadHostsFile(HostsFiles& files, const HostsPaths& at);

// Replaces the file by `text` if it still holds `expected` (lines appended to it since are kept
// at the end); kChanged when it holds something else. A few attempts before a failure is
// reported.
Result<HostsWrite> WriteHostsFile(HostsFiles& files, const HostsPaths& at, std::string_view text,
                                  std::string_view expected);

// This platform's file operations, and the names its writer uses for the hosts file at `hosts`
// with the copy of a write in place at `pending`.
std::unique_ptr<HostsFiles> NewHostsFiles();
HostsPaths HostsPathsFor(const std::filesystem::path& hosts, const std::filesystem::path& pending);

}  // namespace keldrin::os
