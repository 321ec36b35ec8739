// Site names from the page, the remote list and the state file: checking one never fails, and
// what is accepted is a host name of two or more labels that blocks itself and its sub-domains.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "sites/sites.h"

using namespace keldrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const sites::Checked checked = sites::Check(raw);
  const std::string site = sites::Normalize(raw);
  FUZZ_CHECK(site == checked.site);
  FUZZ_CHECK(site.empty() == (checked.refusal != sites::Refusal::kNone));
  FUZZ_CHECK(checked.neverBlock.empty() == (checked.refusal != sites::Refusal::kNeverBlock));
  (void)sites::BuiltInFor(raw);
  if (site.empty()) return 0;

  FUZZ_CHECK(sites::MatchesHostPattern(site));
  // Canonical: it checks to itself, but for the one "www." a name that had it twice keeps.
  FUZZ_CHECK(sites::Normalize(site) == site || site.starts_with("www."));
  const sites::SiteList list{site};
  FUZZ_CHECK(sites::IsBlocked(site, list));
  FUZZ_CHECK(sites::IsBlocked("www." + site, list));
  FUZZ_CHECK(sites::Blocker("a." + site, list) == site);
  // Merging normalises again, which takes the second "www." of such a name too.
  FUZZ_CHECK(sites::Merge({list, list}) == list || sites::Normalize(site) != site);
  for (const std::string& host : sites::HostsNames(list)) {
    FUZZ_CHECK(sites::IsBlocked(host, list));
  }
  return 0;
}
