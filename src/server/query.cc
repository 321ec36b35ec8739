#include "server/query.h"

#include <boost/url/parse.hpp>
// Boost.URL's compiled part, built into this one file rather than linked as a library.
#include <boost/url/src.hpp>

namespace keldrin::server {

std::optional<std::string> QueryValue(std::string_view target, std::string_view key) {
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                     : boost::urls::parse_absolute_uri(target);
  if (!url) return std::nullopt;
  auto params = url->params();
  auto found = params.find(key);
  if (found == params.end()) return std::nullopt;
  return std::string((*found).value);
}

}  // namespace keldrin::server
