// A hosts file as anyone may have left it, reconciled as the enforcement pass does: the user's
// text comes back byte for byte from Apply then Strip, and passes settle (no section added again
// and again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "hosts/hosts_section.h"
#include "sites/sites.h"

using namespace keldrin;

namespace {

const sites::SiteList& blockedSites() {
  static const sites::SiteList list =
      sites::Merge({std::vector<std::string>{"blocked.example", "video.test"}});
  return list;
}

const std::string& wanted() {
  static const std::vector<hosts::Mapping> mappings = {{"216.239.38.120", "www.google.com"}};
  static const std::string section = hosts::Section(sites::HostsNames(blockedSites()), mappings);
  return section;
}

bool blocked(std::string_view host) { return sites::IsBlocked(host, blockedSites()); }

// The names safe-search lines map, recognisably ours in a section without its end marker.
const std::vector<std::string> kMapped = {"www.google.com"};

// One enforcement pass over the text: overriding lines out, the section in place.
std::string pass(std::string_view text) {
  std::string out = hosts::RemoveLines(text, hosts::Overrides(text, blocked));
  if (!hosts::HasSection(out, wanted())) out = hosts::Apply(out, wanted(), kMapped);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& section = wanted();

  // The user's part of the text survives Apply then Strip, byte for byte.
  const std::string user = hosts::Strip(text, kMapped);
  const std::string applied = hosts::Apply(text, section, kMapped);
  FUZZ_CHECK(applied.ends_with(section));
  FUZZ_CHECK(hosts::HasSection(applied, section) ==
             (user.find(hosts::kBeginMarker) == std::string::npos));
  FUZZ_CHECK(!hosts::HasUnendedSection(applied));
  FUZZ_CHECK(hosts::Strip(applied, kMapped) == user);
  FUZZ_CHECK(hosts::Strip(user, kMapped) == user);
  FUZZ_CHECK(hosts::Apply(applied, section, kMapped) == applied);

  // Every line a pass takes out is one of the text's; passes settle.
  for (const std::string& line : hosts::Overrides(text, blocked)) {
    FUZZ_CHECK(text.find(line) != std::string_view::npos);
  }
  const std::string once = pass(text);
  FUZZ_CHECK(hosts::Overrides(once, blocked).empty());
  FUZZ_CHECK(pass(once) == once);
  return 0;
}
