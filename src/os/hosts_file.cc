#include "os/hosts_file.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/path.h"

namespace keldrin::os {
namespace {

using FilePtr = HostsFiles::FilePtr;

// Another program (an editor, a virus scanner) may hold things up for a moment: a few tries
// before reporting; the next pass tries again anyway. Every failed attempt waits, the last one
// too, so a file that stays locked costs the same on every pass.
constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kWait{300};

// Lines the user appends while a write is under way are carried over to the end of the new text,
// where they would have landed a moment later, rather than lost or made a reason to give up:
// while someone keeps appending, a write would otherwise never find the file unchanged. At most
// this many times in one write.
constexpr int kCatchUps = 20;

enum class Since : uint8_t {
  kSame,
  kAppended,  // what was expected, followed by more: lines the user added since
  kChanged,
};

Since compare(std::string_view now, std::string_view want) {
  if (now == want) return Since::kSame;
  if (now.size() > want.size() && now.starts_with(want)) return Since::kAppended;
  return Since::kChanged;
}

// When a writer dies between the replacement and the carry-over, the next read hands the old
// file's text to this: the lines at its end that `now` lacks (back to the last one `now` has),
// with their line ends, to go to the end of `now`. A new text left by a death before the
// replacement ends in lines the file still has, and gives nothing.
std::string linesLeftBehind(std::string_view old, std::string_view now) {
  // Lines compared without the CR of a CRLF end, which the last line of a file may lack.
  auto bare = [](std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
  };
  std::unordered_set<std::string_view> has;
  for (size_t at = 0; at < now.size();) {
    size_t end = now.find('\n', at);
    if (end == std::string_view::npos) end = now.size();
    has.insert(bare(now.substr(at, end - at)));
    at = end + 1;
  }
  size_t from = old.size();
  while (from > 0) {
    // The line that ends at `from`, without its line end; an empty one says nothing either way.
    size_t body = old[from - 1] == '\n' ? from - 1 : from;
    size_t start = body == 0 ? std::string_view::npos : old.rfind('\n', body - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = bare(old.substr(start, body - start));
    if (!line.empty() && has.contains(line)) break;
    from = start;
  }
  std::string left(old.substr(from));
  if (left.find_first_not_of("\r\n") == std::string::npos) return std::string();
  if (!now.empty() && !now.ends_with('\n')) left.insert(0, "\n");
  return left;
}

Error notRegular(std::string_view op, const std::filesystem::path& path) {
  return Error(std::string(op) + " " + PathText(path) + ": not a regular file");
}

// Removes the file on every way out, unless kept.
class RemoveUnlessKept {
 public:
  RemoveUnlessKept(HostsFiles& files, std::filesystem::path path)
      : files_(files), path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) files_.Remove(path_);
  }
  void keep() { kept_ = true; }

 private:
  HostsFiles& files_;
  std::filesystem::path path_;
  bool kept_ = false;
};

// What the file holds now: "" when it does not exist.
Result<std::string> current(HostsFiles& files, const std::filesystem::path& path) {
  Result<FilePtr> file = files.OpenToRead(path, true);
  if (!file) return file.error();
  if (!*file) return std::string();
  return (*file)->ReadAll();
}

// Writes the whole of `text` to a new file at `path`, synced and closed.
Error writeNew(HostsFiles& files, const std::filesystem::path& path, std::string_view text) {
  Result<FilePtr> file = files.CreateNew(path, {});
  if (!file) return file.error();
  if (Error err = (*file)->WriteAt(0, text)) return err;
  if (Error err = (*file)->Sync()) return err;
  return (*file)->Close();
}

// The copy kept for a write in place: the text it puts in the file, and what the file held when
// the copy was kept. A read after a death tells by the second a file that the write had not
// touched yet, whose lines appended since must stay, from one it cut.
constexpr std::string_view kPendingHeader = "keldrin-pending 1 ";

std::string pendingCopy(std::string_view text, std::string_view before) {
  std::string copy(kPendingHeader);
  copy += std::to_string(text.size());
  copy += '\n';
  copy += text;
  copy += before;
  return copy;
}

struct Pending {
  std::string text;
  std::optional<std::string> before;
};

Pending parsePending(std::string copy) {
  if (copy.starts_with(kPendingHeader)) {
    const size_t start = copy.find('\n');
    const std::string_view size =
        std::string_view(copy).substr(kPendingHeader.size(), start - kPendingHeader.size());
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), length);
    if (start != std::string::npos && ec == std::errc() && end == size.data() + size.size() &&
        length <= copy.size() - start - 1) {
      return {copy.substr(start + 1, length), copy.substr(start + 1 + length)};
    }
  }
  // As an older version kept it: the text alone.
  return {std::move(copy), std::nullopt};
}

// Keeps the copy for a write in place, before the write starts: through a file of its own and a
// rename, so the copy is whole or absent.
Error keepPending(HostsFiles& files, const std::filesystem::path& pending, std::string_view text) {
  if (Error err = files.MakeFolders(pending.parent_path())) return err;
  std::filesystem::path temp = pending;
  temp += ".new";
  RemoveUnlessKept removeTemp(files, temp);
  if (Error err = writeNew(files, temp, text)) return err;
  if (Error err = files.Rename(temp, pending)) return err;
  removeTemp.keep();
  files.SyncFolder(pending.parent_path());
  return Error();
}

// Bytes appended to the old file after its last comparison (by a program that opened it before
// the replacement and wrote after it) would be lost with it: they go to the end of the new one.
void carryLateAppends(HostsFiles& files, HostsFiles::File& old, std::string_view compared,
                      const std::filesystem::path& hosts) {
  Result<std::string> now = old.ReadAll();
  if (!now || compare(*now, compared) != Since::kAppended) return;
  // Nothing more to do about a failure: the write itself is done.
  (void)files.Append(hosts, std::string_view(*now).substr(compared.size()));
}

// The replacement: a new file with the text, checked against `expected` at the last moment and
// put in the file's place in one step. Readers see the old file or the new one; a death leaves
// one of them and at worst the new text beside it, which the next write removes.
Result<HostsWrite> replace(HostsFiles& files, const HostsPaths& at, bool exists,
                           std::string_view text, std::optional<std::string_view> expected) {
  RemoveUnlessKept removeTemp(files, at.temp);
  Result<FilePtr> created = files.CreateNew(at.temp, exists ? at.hosts : std::filesystem::path());
  if (!created) return created.error();
  HostsFiles::File& file = **created;
  if (Error err = file.WriteAt(0, text)) return err;
  if (Error err = file.Sync()) return err;

  // The pass read the file a while ago: a line the user saved since must not be lost. From the
  // last of these reads to the replacement is the only window left, and what lands in the old
  // file there is carried over after it.
  FilePtr old;
  std::string want;
  if (expected) {
    want = *expected;
    uint64_t end = text.size();
    for (int round = 0;; ++round) {
      Result<FilePtr> now = files.OpenToRead(at.hosts, true);
      if (!now) return now.error();
      Result<std::string> held = *now ? (*now)->ReadAll() : std::string();
      if (!held) return held.error();
      Since since = compare(*held, want);
      if (since == Since::kSame) {
        old = std::move(*now);
        break;
      }
      if (since == Since::kChanged || round == kCatchUps) return HostsWrite::kChanged;
      std::string_view added = std::string_view(*held).substr(want.size());
      if (Error err = file.WriteAt(end, added)) return err;
      if (Error err = file.Sync()) return err;
      end += added.size();
      want = std::move(*held);
    }
  }
  if (Error err = file.Close()) return err;
  // The old file is kept where it can be: should the program die before the late lines are
  // carried over, it is still there for the next read to take them from.
  Result<bool> kept = files.Replace(at.temp, at.hosts, old ? &at.old : nullptr);
  if (!kept) return kept.error();
  removeTemp.keep();
  if (old) carryLateAppends(files, *old, want, at.hosts);
  old.reset();
  if (*kept) files.Remove(at.old);
  files.SyncFolder(at.hosts.parent_path());
  return HostsWrite::kWritten;
}

// Writes the file where it is. The text is kept at `pending` first, so that a write cut short
// here is finished by the next read; without `expected` it is already there.
Result<HostsWrite> writeInPlace(HostsFiles& files, const HostsPaths& at, std::string_view text,
                                std::optional<std::string_view> expected) {
  Result<FilePtr> opened = files.OpenInPlace(at.hosts);
  if (!opened) return opened.error();
  HostsFiles::File& file = **opened;
  std::string full(text);
  if (expected) {
    // Compared once more after the copy is kept, so that nothing appended while it was written
    // is written over.
    std::string want(*expected);
    bool kept = false;
    for (int round = 0;; ++round) {
      Result<std::string> now = file.ReadAll();
      if (!now) return now.error();
      Since since = compare(*now, want);
      if (since == Since::kSame && kept) break;
      if (since == Since::kChanged || round == kCatchUps) {
        if (kept) files.Remove(at.pending);
        return HostsWrite::kChanged;
      }
      if (since == Since::kAppended) {
        full.append(*now, want.size());
        want = std::move(*now);
      }
      if (Error err = keepPending(files, at.pending, pendingCopy(full, want))) {
        return err;
      }
      kept = true;
    }
  }
  // A full disk would otherwise cut the new text short, the section with it, and leave the file
  // so until there is room again: without room it stays as it was.
  if (Error err = file.Reserve(full.size())) {
    files.Remove(at.pending);
    return err;
  }
  // Over the old bytes and then cut to length, rather than cut first: a death in between leaves
  // the old end behind the new start, not an empty file (and the copy mends it either way).
  if (Error err = file.WriteAt(0, full)) return err;
  if (Error err = file.CutTo(full.size())) return err;
  if (Error err = file.Sync()) return err;
  if (Error err = file.Close()) return err;
  // A copy left behind would only make the next read write this same text again.
  files.Remove(at.pending);
  return HostsWrite::kWritten;
}

Result<HostsWrite> writeOnce(HostsFiles& files, const HostsPaths& at, std::string_view text,
                             std::optional<std::string_view> expected) {
  Result<FileKind> kind = files.Kind(at.hosts, false, "write");
  if (!kind) return kind.error();
  if (*kind != FileKind::kMissing) files.MakeWritable(at.hosts);
  // A link is written through: replacing it by a file would change how the system is set up.
  if (*kind != FileKind::kLink) {
    if (*kind == FileKind::kOther) return std::unexpected(notRegular("write", at.hosts));
    Result<HostsWrite> replaced = replace(files, at, *kind == FileKind::kFile, text, expected);
    // Any failure to replace (a mount point, a file held without delete sharing, a file system
    // that refuses the owner or a label) leaves the file as it was: writing in place may work.
    if (replaced) return replaced;
  }
  return writeInPlace(files, at, text, expected);
}

Result<HostsWrite> writeWithRetries(HostsFiles& files, const HostsPaths& at, std::string_view text,
                                    std::optional<std::string_view> expected) {
  // A sandbox root may not have its etc folder yet; the real one always has. A failure shows in
  // the write below.
  (void)files.MakeFolders(at.hosts.parent_path());
  Result<HostsWrite> result = HostsWrite::kWritten;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Something other than a file at the path stays so: no point in waiting for it.
    Result<FileKind> kind = files.Kind(at.hosts, true, "write");
    if (kind && *kind == FileKind::kOther) return std::unexpected(notRegular("write", at.hosts));
    result = writeOnce(files, at, text, expected);
    if (result) return result;
    files.Sleep(kWait);
  }
  return result;
}

// Carries over what a replacement cut short left undone: the lines appended to the old file after
// the writer's last look, when it died between the replacement and their carry-over. Anything at
// the name that is not a file of its own is no old file, and the next write removes it.
Error finishCarryOver(HostsFiles& files, const HostsPaths& at) {
  Result<FileKind> kind = files.Kind(at.old, false, "read");
  if (!kind || *kind != FileKind::kFile) return Error();
  Result<FilePtr> old = files.OpenToRead(at.old, false);
  if (!old || !*old) return Error();
  Result<std::string> oldText = (*old)->ReadAll();
  old->reset();
  if (!oldText) return Error();
  Result<std::string> now = current(files, at.hosts);
  if (!now) return now.error();
  const std::string lines = linesLeftBehind(*oldText, *now);
  if (!lines.empty()) {
    if (Error err = files.Append(at.hosts, lines)) return err;
  }
  files.Remove(at.old);
  return Error();
}

// Puts the text of a write in place that was cut short into the hosts file.
Error finishPending(HostsFiles& files, const HostsPaths& at) {
  // Never through a link: what it points to would end up in a file that everyone reads.
  Result<FilePtr> file = files.OpenToRead(at.pending, false);
  if (!file) return file.error();
  if (!*file) return Error();
  Result<std::string> copy = (*file)->ReadAll();
  file->reset();
  if (!copy) return copy.error();
  Pending kept = parsePending(std::move(*copy));
  std::optional<std::string> expected;
  Result<std::string> now = current(files, at.hosts);
  if (now && kept.before && !kept.text.starts_with(*now) && now->starts_with(*kept.before)) {
    // The write had not touched the file yet: the lines appended since stay, after the new
    // text. Zeros are what a reservation of room added, no part of a hosts file.
    std::string added = now->substr(kept.before->size());
    std::erase(added, '\0');
    kept.text += added;
    expected = std::move(*now);
  }
  Result<HostsWrite> wrote = writeWithRetries(files, at, kept.text, expected);
  if (!wrote) {
    return Error("finish the write cut short (kept in " + PathText(at.pending) +
                 "): " + wrote.error().message());
  }
  files.Remove(at.pending);
  return Error();
}

}  // namespace

Result<std::string> ReadHostsFile(HostsFiles& files, const HostsPaths& at) {
  if (Error err = finishCarryOver(files, at)) return err;
  if (Error err = finishPending(files, at)) return err;
  return current(files, at.hosts);
}

Result<HostsWrite> WriteHostsFile(HostsFiles& files, const HostsPaths& at, std::string_view text,
                                  std::string_view expected) {
  return writeWithRetries(files, at, text, expected);
}

}  // namespace keldrin::os
