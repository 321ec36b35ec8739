#include "cli/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "cli/paths.h"
#include "os/file.h"

namespace keldrin::cli {
namespace {

// Serialises the lines of every thread of this process (not of other processes), and the use of
// std::localtime, whose result is shared.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void logLineTo(const std::filesystem::path& path, std::string_view message) {
  std::lock_guard lock(logMutex());
  std::error_code ec;
  Error rotateFailed;
  // A file of exactly the limit stays; the next line after it has grown past goes to a new one.
  if (std::filesystem::file_size(path, ec) > kLogRotateBytes && !ec) {
    std::filesystem::path old = path;
    old += ".old";
    rotateFailed = os::RenameReplacing(path, old);
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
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
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void logLine(std::string_view message) { logLineTo(logPath(), message); }

}  // namespace keldrin::cli
