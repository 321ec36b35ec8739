#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace keldrin::app {

// The source of the extra site list. May be called from any thread; takes as long as the fetch.
class Backend {
 public:
  virtual ~Backend() = default;
  // The sites as the source lists them (not normalised), or an error.
  virtual Result<std::vector<std::string>> ExtraSites() = 0;
};

}  // namespace keldrin::app
