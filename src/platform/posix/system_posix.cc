#include "platform/posix/system_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "os/data_dir.h"
#include "os/hosts_file.h"
#include "os/process.h"
#include "platform/posix/posix.h"
#include "platform/posix/registry_file.h"

namespace keldrin::platform::posix {
namespace {

// The hosts file, and the copy of the text of a write in place, kept until it is done.
os::HostsPaths hostsPaths() {
  return os::HostsPathsFor(Under("etc/hosts"), os::DataDir() / "hosts.pending");
}
// The registry keys that no program reads from a file of its own: on a real machine none (every
// key the engine writes is a browser's), but the registry contract holds for any key.
std::filesystem::path registryPath() { return Under("var/lib/keldrin/unmapped-registry.json"); }

// Whether an executable of that name is on the PATH.
bool onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string file =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

Error PosixSystem::DeleteKey(std::string_view path) {
  return registry::DeleteKey(registryPath(), path);
}

void PosixSystem::FlushDNS() {
  // A sandbox's hosts file is not the resolver's, and the real cache is not ours to clear there
  // (nor should a demo run by a user ask for the rights to).
  if (!IsSystemRoot() || !onPath("resolvectl")) return;
  // Nothing to do about a failure: the cache expires by itself.
  if (Result<int> code = os::RunHidden("resolvectl", {"flush-caches"}); !code) return;
}

Result<os::RegValue> PosixSystem::GetValue(std::string_view path, std::string_view name) {
  return registry::Get(registryPath(), path, name);
}

Error PosixSystem::Kill(uint32_t pid) {
  std::string what = "kill " + std::to_string(pid);
  // kill() reads 0 as "our process group" and negative numbers as other groups: never let an id
  // from the process list turn into one of those.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    return Error(what + ": " + std::strerror(ESRCH));
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return Error(what + ": " + std::strerror(errno));
  }
  return Error();
}

Result<std::string> PosixSystem::ReadHosts() {
  return os::ReadHostsFile(*hostsFiles_, hostsPaths());
}

std::vector<std::string> PosixSystem::Resolve(std::string_view host) {
  std::vector<std::string> out;
  if (host.empty() || host.find('\0') != std::string_view::npos) return out;
  // Both families, as the Windows resolver answers: an IPv4-mapped IPv6 address counts as its
  // IPv4 address. One socket type only, or every address comes back once per type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0) return out;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    unsigned char b[4];
    if (a->ai_family == AF_INET) {
      std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(b, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, b, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return out;
}

Error PosixSystem::RestoreValue(std::string_view path, std::string_view name,
                                const os::RegValue& saved) {
  if (saved.Existed && saved.Kind != os::ValueKind::kOther) {
    return registry::Set(registryPath(), path, name, saved.Kind, saved.Str, saved.Num);
  }
  return registry::DeleteValue(registryPath(), path, name);
}

Error PosixSystem::SetList(std::string_view path, std::span<const std::string> items) {
  return registry::ReplaceKey(registryPath(), path, items);
}

Error PosixSystem::SetValue(const os::Value& v) {
  return registry::Set(registryPath(), v.Path, v.Name, v.Kind, v.Str, v.Num);
}

Result<os::HostsWrite> PosixSystem::WriteHosts(std::string_view text, std::string_view expected) {
  return os::WriteHostsFile(*hostsFiles_, hostsPaths(), text, expected);
}

}  // namespace keldrin::platform::posix
