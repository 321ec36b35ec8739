#pragma once

#include <string_view>

namespace keldrin::server {

// The settings page, embedded into the program at build time byte for byte from
// src/server/page.html, page.css and page.js: the document, its style sheet and its script. The
// style and the script are files of their own so that the page's security policy can refuse
// every inline style and script.
std::string_view PageHTML();
std::string_view PageCSS();
std::string_view PageJS();

}  // namespace keldrin::server
