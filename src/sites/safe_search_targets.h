// The search engines whose safe-search mode the hosts file enforces.
#pragma once

#include <string>
#include <vector>

namespace keldrin::sites {

struct SafeSearchTarget {
  std::vector<std::string> Hosts;  // the engine's host names that are redirected
  std::string SafeHost;            // its safe-search front end, whose address is used
  std::string FallbackIP;          // used when SafeHost cannot be resolved; may be empty
};

// Google (52 names), Bing (2), DuckDuckGo (2), in that order.
const std::vector<SafeSearchTarget>& SafeSearchTargets();

}  // namespace keldrin::sites
