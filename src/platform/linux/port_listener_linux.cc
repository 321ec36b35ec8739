// Who listens on a loopback port: the listening sockets of /proc/net/tcp and tcp6, and the
// process whose descriptors hold them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/desktop.h"
#include "platform/posix/posix.h"

namespace keldrin::os {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the "st" column

struct Socket {
  std::string inode;
  unsigned uid = 0;
};

// The listening sockets on `port`, whatever their address (a wildcard one takes the loopback's
// connections too).
std::vector<Socket> listeningSockets(uint16_t port) {
  std::vector<Socket> found;
  char portText[8];
  std::snprintf(portText, sizeof portText, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, inode;
      unsigned uid = 0, timeout = 0;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      if (st == kListen && local.ends_with(portText)) found.push_back({inode, uid});
    }
  }
  return found;
}

// The process that holds the socket, and whether it could be looked for everywhere.
struct Holder {
  std::optional<pid_t> pid;
  bool sawAll = true;
};

Holder holderOf(const std::string& inode) {
  Holder h;
  const std::string target = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {std::nullopt, false};
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string fdDir = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) {
      h.sawAll = false;  // another user's process, or one that ended
      continue;
    }
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::optional<std::string> link = platform::posix::ReadProcLink(fdDir + "/" + f->d_name);
      if (link && *link == target) {
        h.pid = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (h.pid) break;
  }
  ::closedir(proc);
  return h;
}

// Whether the process runs this very program file.
bool runsThisProgram(pid_t pid) {
  struct stat self {
  }, other{};
  return ::stat("/proc/self/exe", &self) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 &&
         self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

std::string nameOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return (comm.empty() ? "a program" : comm) + " (process " + std::to_string(pid) + ")";
}

}  // namespace

PortListener FindPortListener(uint16_t port) {
  std::vector<Socket> sockets = listeningSockets(port);
  if (sockets.empty()) return {};
  for (const Socket& socket : sockets) {
    Holder h = holderOf(socket.inode);
    if (h.pid) {
      if (runsThisProgram(*h.pid)) continue;
      return {PortListener::Kind::kOther, nameOf(*h.pid)};
    }
    // Not found among the processes this user may look into: a root-owned socket is the
    // service's to a user who could not have made one (root can do anything either way);
    // anything else is a stranger's.
    if (!h.sawAll && socket.uid == 0 && ::geteuid() != 0) continue;
    return {PortListener::Kind::kOther, "a program of user " + std::to_string(socket.uid)};
  }
  return {PortListener::Kind::kKeldrin, ""};
}

}  // namespace keldrin::os
