// The hosts-file lines that send the search engines to their safe-search front ends.
#pragma once

#include <vector>

#include "hosts/hosts_section.h"
#include "os/system.h"
#include "state/state.h"

namespace keldrin::engine {

// One mapping per host name of each target, at the safe host's address: the cached one, else a
// fresh look-up (cached when it succeeds), else the target's fallback; a target with neither is
// left out. Changes only the state's SafeIPs.
std::vector<hosts::Mapping> safeMappings(os::System& sys, state::State& s);

}  // namespace keldrin::engine
