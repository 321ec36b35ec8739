#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace keldrin::app {

// The source of the extra site list. May be called from any thread; takes as long as the fetch.
class Backend {
 public:
  virtual ~Backend() = default;
  // The sites as the source lists them (not normalised), or an error. Once `stop` is requested
  // the fetch is given up within about a second, with an error.
  virtual Result<std::vector<std::string>> ExtraSites(std::stop_token stop) = 0;
  // The time that a reply of the source vouches for, in milliseconds since the Unix epoch (whole
  // seconds): the Date of an HTTPS reply whose certificate chain was verified, whatever its
  // status. An error for plain HTTP, a reply without a usable Date, or no reply; `stop` as for
  // ExtraSites.
  virtual Result<int64_t> TrustedTime(std::stop_token stop) = 0;
};

}  // namespace keldrin::app
