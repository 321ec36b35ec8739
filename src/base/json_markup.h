// JSON text that no browser can read as markup: "<", ">" and "&" written as \u003c, \u003e and
// \u0026. In serialised JSON these characters can only stand inside strings (keys or values), so
// escaping every one of them keeps the value exactly.
#pragma once

#include <string>
#include <string_view>

namespace keldrin {

inline std::string EscapeMarkupInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace keldrin
