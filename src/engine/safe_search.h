// The hosts-file lines that send the search engines to their safe-search front ends.
#pragma once

#include <string>
#include <vector>

#include "hosts/hosts_section.h"
#include "os/system.h"
#include "state/state.h"

namespace keldrin::engine {

// One mapping per host name of each target, at the safe host's address: the cached one, else a
// fresh look-up (cached when it succeeds), else the target's fallback; a target with neither is
// left out. An address is taken, from the cache or from a look-up, only when it is one of the
// target's own (sites::TrustedSafeAddress): a hosts line or a DNS server that answers another
// one would send all of the engine's searches there. Each address refused adds a line to
// `warnings` saying so. Changes only the state's SafeIPs.
std::vector<hosts::Mapping> safeMappings(os::System& sys, state::State& s,
                                         std::vector<std::string>* warnings = nullptr);

}  // namespace keldrin::engine
