#include "engine/safe_search.h"

#include "sites/safe_search_targets.h"

namespace keldrin::engine {

std::vector<hosts::Mapping> safeMappings(os::System& sys, state::State& s) {
  std::vector<hosts::Mapping> out;
  out.reserve(56);
  for (const sites::SafeSearchTarget& t : sites::SafeSearchTargets()) {
    std::string ip;
    if (auto it = s.SafeIPs.find(t.SafeHost); it != s.SafeIPs.end()) ip = it->second;
    if (ip.empty()) {
      // Only a real answer is cached: a fallback would hide the engine's own address for good,
      // while an uncached failure is simply asked again on the next pass.
      std::vector<std::string> addrs = sys.Resolve(t.SafeHost);
      if (!addrs.empty() && !addrs.front().empty()) {
        ip = addrs.front();
        s.SafeIPs[t.SafeHost] = ip;
      } else {
        ip = t.FallbackIP;
      }
    }
    if (ip.empty()) continue;
    for (const std::string& host : t.Hosts) out.push_back({ip, host});
  }
  return out;
}

}  // namespace keldrin::engine
