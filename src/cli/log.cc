#include "cli/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/mutex.h"
#include "cli/paths.h"
#include "os/file.h"

namespace keldrin::cli {
namespace {

// Serialises the lines of every thread of this process (not of other processes), and the use of
// std::localtime, whose result is shared.
Mutex& logMutex() {
  static Mutex mu;
  return mu;
}

}  // namespace

void logLineTo(const std::filesystem::path& path, std::string_view message) {
  MutexLock lock(logMutex());
  std::error_code ec;
  Error rotateFailed;
  // A file of exactly the limit stays; the next line after it has grown past goes to a new one.
  if (std::filesystem::file_size(path, ec) > kLogRotateBytes && !ec) {
    std::filesystem::path old = path;
    old += ".old";
    rotateFailed = os::RenameReplacing(path, old);
    // The set-aside file keeps the log's mode, which an older version may have left readable by
    // all: appending nothing gives it the log's own (and replaces it were it not a plain file).
    if (!rotateFailed) (void)os::AppendToFile(old, "", os::FileAccess::kOwner);
  }
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char stamp[32] = "";
  if (const std::tm* local = std::localtime(&now)) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  }
  std::string line;
  line.reserve(message.size() + 24);
  // A file that cannot be set aside keeps growing; the reason goes into it, once per line.
  if (rotateFailed)
    line.append(stamp).append(" log rotation: ").append(rotateFailed.message()).append("\r\n");
  line.append(stamp).append(" ").append(message).append("\r\n");
  // Readable by administrators only, and never written through a link planted at its name. A
  // line that cannot be written is lost: there is nowhere else to tell.
  (void)os::AppendToFile(path, line, os::FileAccess::kOwner);
}

void logLine(std::string_view message) { logLineTo(logPath(), message); }

}  // namespace keldrin::cli
