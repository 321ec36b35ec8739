#pragma once

#include <filesystem>
#include <string>

namespace keldrin {

// The path as UTF-8 text, for messages. path::string() would go through the Windows code page
// and can throw on names it cannot represent.
inline std::string PathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace keldrin
