// The System operations that every POSIX system does alike, with every file below
// $KELDRIN_ROOT (read on every call): the hosts file, the resolver, signals to processes, and a
// file-backed registry ($KELDRIN_ROOT/var/lib/keldrin/unmapped-registry.json). A platform derives
// from it, adds its process list, and may give registry keys that its programs read a home of
// their own. Internal to src/platform.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/hosts_file.h"
#include "os/system.h"

namespace keldrin::platform::posix {

class PosixSystem : public os::System {
 public:
  [[nodiscard]] Error DeleteKey(std::string_view path) override;
  void FlushDNS() override;
  [[nodiscard]] Result<os::RegValue> GetValue(std::string_view path,
                                              std::string_view name) override;
  [[nodiscard]] Error Kill(uint32_t pid) override;
  [[nodiscard]] Result<std::string> ReadHosts() override;
  std::vector<std::string> Resolve(std::string_view host) override;
  [[nodiscard]] Error RestoreValue(std::string_view path, std::string_view name,
                                   const os::RegValue& saved) override;
  [[nodiscard]] Error SetList(std::string_view path, std::span<const std::string> items) override;
  [[nodiscard]] Error SetValue(const os::Value& v) override;
  [[nodiscard]] Result<os::HostsWrite> WriteHosts(std::string_view text,
                                                  std::string_view expected) override;

 private:
  // Holds nothing but the way to the files: the same for every call and thread.
  const std::unique_ptr<os::HostsFiles> hostsFiles_ = os::NewHostsFiles();
};

}  // namespace keldrin::platform::posix
