#include "engine/safe_search.h"

#include "sites/safe_search_targets.h"

namespace keldrin::engine {

std::vector<hosts::Mapping> safeMappings(os::System& sys, state::State& s,
                                         std::vector<std::string>* warnings) {
  std::vector<hosts::Mapping> out;
  out.reserve(56);
  for (const sites::SafeSearchTarget& t : sites::SafeSearchTargets()) {
    std::string refused;
    std::string ip;
    if (auto it = s.SafeIPs.find(t.SafeHost); it != s.SafeIPs.end() && !it->second.empty()) {
      // Saved before addresses were checked, or by hand: looked up again.
      if (sites::TrustedSafeAddress(t, it->second)) {
        ip = it->second;
      } else {
        refused = it->second;
        s.SafeIPs.erase(it);
      }
    }
    if (ip.empty()) {
      // Only a real answer is cached: a fallback would hide the engine's own address for good,
      // while an uncached failure is simply asked again on the next pass. The first trusted
      // address of the answer is taken.
      std::vector<std::string> addrs = sys.Resolve(t.SafeHost);
      for (const std::string& a : addrs) {
        if (sites::TrustedSafeAddress(t, a)) {
          ip = a;
          s.SafeIPs[t.SafeHost] = ip;
          break;
        }
      }
      if (ip.empty() && !addrs.empty()) refused = addrs.front();
      if (ip.empty()) ip = t.FallbackIP;
    }
    if (!refused.empty() && warnings != nullptr) {
      std::string where =
          t.Ranges.empty() ? "not a public address" : "not an address of " + t.Owner;
      warnings->push_back(
          "safe search: " + t.SafeHost + " answered " + refused + ", " + where + "; " +
          (ip.empty() ? t.Owner + " is left without safe search" : ip + " is used instead"));
    }
    if (ip.empty()) continue;
    for (const std::string& host : t.Hosts) out.push_back({ip, host});
  }
  return out;
}

}  // namespace keldrin::engine
