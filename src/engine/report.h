#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace keldrin::engine {

// The outcome of one pass or of its undoing. Every pass returns one, also when all failed.
struct Report {
  bool Active = false;                 // the pass blocked (protection on)
  bool HostsChanged = false;           // the hosts file was rewritten (and the DNS cache flushed)
  int OverridesRemoved = 0;            // user lines that undid the blocking, taken out of the text
  int PoliciesSet = 0;                 // policy values written
  bool ListsWritten = false;           // all URL block lists written
  size_t ListLeftOut = 0;              // URL list entries beyond the browsers' limit (Apply)
  std::vector<std::string> HostsOnly;  // the user's own sites among them (Apply)
  bool Restored = false;               // something was taken out or put back
  std::vector<std::string> Errors;     // one line per failed step, in the order the steps ran
  // Conditions that were worked around but stay until someone mends them (a safe-search address
  // refused): shown with the errors, logged when they change rather than on every pass.
  std::vector<std::string> Warnings;

  // Whether the pass wrote anything (the caller logs "blocking updated" when it also had no
  // errors).
  bool Updated() const { return HostsChanged || ListsWritten || PoliciesSet > 0; }
  friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace keldrin::engine
