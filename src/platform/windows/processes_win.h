// The Windows process list with what the program watch needs of each process (its image path,
// start, command line and version resource), read once per process and kept by process id and
// start time. Internal to src/platform/windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "os/system.h"

namespace keldrin::platform {

class ProcessList {
 public:
  // The running processes. May be called from several threads.
  Result<std::vector<os::Proc>> Read() EXCLUDES(mu_);

 private:
  struct Version;
  // Fills in the names of p's version resource, from `read` (this look's) or versions_ when the
  // file is the same, else from the file; adds them to `read`.
  void versionOf(os::Proc& p, std::map<std::string, Version>& read) REQUIRES(mu_);
  struct Known {
    os::Proc proc;
    int tries = 0;  // reads of its command line that failed, while it may still come
  };
  // What an executable's version resource names it, and which file that was.
  struct Version {
    uint64_t size = 0, written = 0, created = 0;
    std::string original, internal, product;
  };
  Mutex mu_;  // guards known_ and versions_
  // What was read of each process, by process id; an entry whose start differs is another
  // process under a reused id.
  std::map<uint32_t, Known> known_ GUARDED_BY(mu_);
  // The version resources of the running processes' executables, by image path: a browser
  // starts many processes of one file.
  std::map<std::string, Version> versions_ GUARDED_BY(mu_);
};

// The full Win32 path of the process's image; empty when it cannot be read (a protected process,
// or one that ended meanwhile). `process` needs PROCESS_QUERY_LIMITED_INFORMATION.
std::string ImagePath(HANDLE process);
// When the process started, in FILETIME units; 0 when it cannot be read. Tells apart two
// processes that had the same id one after the other.
uint64_t StartOf(HANDLE process);

// ReadProcessFile of the System contract.
Result<std::string> ReadProcessFile(uint32_t pid, std::string_view path, size_t maxBytes);

}  // namespace keldrin::platform
