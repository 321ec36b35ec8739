// Wraps the file operations of the hosts-file writer (the platform's real ones, on real files) and
// counts each operation as a step: the write can be ended after any step, as a death there would
// end it (every later operation fails and changes nothing), an operation can be made to fail,
// something can happen before a step (a user appending a line, a reader looking), and sleeps are
// recorded rather than slept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "os/hosts_file.h"

namespace keldrin::os {

class FaultyFiles final : public HostsFiles {
 public:
  explicit FaultyFiles(HostsFiles& real) : real_(real) {}

  // Every operation after the first `steps` fails and does nothing.
  void DieAfter(size_t steps) { lifetime_ = steps; }
  // The steps carried out so far, one "Op file-name" each.
  const std::vector<std::string>& Steps() const { return steps_; }

  // Operations by name that fail without effect (a step all the same): "Replace".
  std::set<std::string, std::less<>> failing;
  // Runs before each step is carried out, given its number (from 1).
  std::function<void(size_t)> beforeStep;
  // A death, unlike a power cut, loses nothing that was not synced: where only deaths are looked
  // at, syncs can be steps that do not wait for the disk.
  bool skipSyncs = false;
  // Runs in place of each sleep, which is recorded.
  std::function<void()> onSleep;
  std::vector<std::chrono::milliseconds> sleeps;

  Result<FileKind> Kind(const std::filesystem::path& path, bool followLinks,
                        std::string_view op) override {
    if (Error err = step("Kind", path)) return std::unexpected(err);
    return real_.Kind(path, followLinks, op);
  }
  Result<FilePtr> OpenToRead(const std::filesystem::path& path, bool followLinks) override {
    if (Error err = step("OpenToRead", path)) return std::unexpected(err);
    return wrap(real_.OpenToRead(path, followLinks), path);
  }
  Result<FilePtr> OpenInPlace(const std::filesystem::path& path) override {
    if (Error err = step("OpenInPlace", path)) return std::unexpected(err);
    return wrap(real_.OpenInPlace(path), path);
  }
  Result<FilePtr> CreateNew(const std::filesystem::path& path,
                            const std::filesystem::path& like) override {
    if (Error err = step("CreateNew", path)) return std::unexpected(err);
    return wrap(real_.CreateNew(path, like), path);
  }
  Error Append(const std::filesystem::path& path, std::string_view bytes) override {
    if (Error err = step("Append", path)) return err;
    return real_.Append(path, bytes);
  }
  Result<bool> Replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path* keep) override {
    if (Error err = step("Replace", to)) return std::unexpected(err);
    return real_.Replace(from, to, keep);
  }
  Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (Error err = step("Rename", from)) return err;
    return real_.Rename(from, to);
  }
  void Remove(const std::filesystem::path& path) override {
    if (!step("Remove", path)) real_.Remove(path);
  }
  Error MakeFolders(const std::filesystem::path& dir) override {
    if (Error err = step("MakeFolders", dir)) return err;
    return real_.MakeFolders(dir);
  }
  void SyncFolder(const std::filesystem::path& dir) override {
    if (!step("SyncFolder", dir) && !skipSyncs) real_.SyncFolder(dir);
  }
  void MakeWritable(const std::filesystem::path& path) override {
    if (!step("MakeWritable", path)) real_.MakeWritable(path);
  }
  void Sleep(std::chrono::milliseconds time) override {
    sleeps.push_back(time);
    if (onSleep) onSleep();
  }

 private:
  class FaultyFile final : public File {
   public:
    FaultyFile(FaultyFiles& files, FilePtr real, std::filesystem::path path)
        : files_(files), real_(std::move(real)), path_(std::move(path)) {}
    Result<std::string> ReadAll() override {
      if (Error err = files_.step("ReadAll", path_)) return std::unexpected(err);
      return real_->ReadAll();
    }
    Error WriteAt(uint64_t offset, std::string_view bytes) override {
      if (Error err = files_.step("WriteAt", path_)) return err;
      return real_->WriteAt(offset, bytes);
    }
    Error CutTo(uint64_t size) override {
      if (Error err = files_.step("CutTo", path_)) return err;
      return real_->CutTo(size);
    }
    Error Reserve(uint64_t size) override {
      if (Error err = files_.step("Reserve", path_)) return err;
      return real_->Reserve(size);
    }
    Error Sync() override {
      if (Error err = files_.step("Sync", path_)) return err;
      return files_.skipSyncs ? Error() : real_->Sync();
    }
    Error Close() override {
      if (Error err = files_.step("Close", path_)) return err;
      return real_->Close();
    }

   private:
    FaultyFiles& files_;
    FilePtr real_;
    std::filesystem::path path_;
  };

  // Whether the operation may not go ahead (dead, or made to fail); counted as a step while
  // alive.
  Error step(std::string_view op, const std::filesystem::path& path) {
    std::string name = std::string(op) + " " + PathText(path.filename());
    if (steps_.size() >= lifetime_) return Error(name + ": ended before");
    if (beforeStep) beforeStep(steps_.size() + 1);
    steps_.push_back(name);
    if (failing.contains(op)) return Error(name + ": made to fail");
    return Error();
  }

  Result<FilePtr> wrap(Result<FilePtr> file, const std::filesystem::path& path) {
    if (!file || !*file) return file;
    return FilePtr(std::make_unique<FaultyFile>(*this, std::move(*file), path));
  }

  HostsFiles& real_;
  size_t lifetime_ = std::numeric_limits<size_t>::max();
  std::vector<std::string> steps_;
};

}  // namespace keldrin::os
