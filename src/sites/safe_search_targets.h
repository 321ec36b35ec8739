// The search engines whose safe-search mode the hosts file enforces, and the addresses their
// safe-search front ends may have.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::sites {

// An IPv4 network: the addresses whose first `bits` bits are those of `base`.
struct Network {
  uint32_t base = 0;
  int bits = 0;
};

struct SafeSearchTarget {
  std::vector<std::string> Hosts;  // the engine's host names that are redirected
  std::string SafeHost;            // its safe-search front end, whose address is used
  std::string FallbackIP;          // used when SafeHost cannot be resolved; may be empty
  std::string Owner;               // who runs the engine, as the health messages name it
  // The owner's own published networks that SafeHost's address must lie in; empty when the owner
  // publishes none (the address must then only be a public one).
  std::span<const Network> Ranges;
};

// Google (52 names), Bing (2), DuckDuckGo (2), in that order.
const std::vector<SafeSearchTarget>& SafeSearchTargets();

// The address of a dotted-decimal IPv4 text ("216.239.38.120"), or false when it is none.
bool ParseIPv4(std::string_view text, uint32_t* address);

// Whether an address may carry a search engine's traffic: a public unicast address (no private,
// shared, loopback, link-local, documentation, benchmark, multicast or reserved one) within the
// target's ranges, when it has any.
bool TrustedSafeAddress(const SafeSearchTarget& t, std::string_view address);

}  // namespace keldrin::sites
