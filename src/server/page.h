#pragma once

#include <string_view>

namespace keldrin::server {

// The settings page, one HTML document with its style and script inline, embedded into the
// program at build time from src/server/page.html.
std::string_view PageHTML();

}  // namespace keldrin::server
