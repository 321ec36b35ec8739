#include "server/http.h"

#include <optional>

#include "base/ascii.h"
namespace keldrin::server {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The parts of an absolute-form target ("scheme://authority/path?query"); nullopt for any
// other form.
struct Absolute {
  std::string_view authority;  // without user information
  std::string_view rest;       // from the end of the authority: path, query, fragment
};

std::optional<Absolute> absoluteForm(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(target[0])) return std::nullopt;
  for (char c : target.substr(0, sep)) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view after = target.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  if (end == std::string_view::npos) end = after.size();
  std::string_view authority = after.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return Absolute{authority, after.substr(end)};
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualIgnoringAsciiCase(key, name)) return value;
  }
  return {};
}

size_t Request::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [key, value] : headers) n += EqualIgnoringAsciiCase(key, name) ? 1 : 0;
  return n;
}

std::string Request::Path() const {
  std::optional<Absolute> abs = absoluteForm(target);
  std::string_view rest = abs ? abs->rest : std::string_view(target);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // "http://host" and "http://host?q" name the root, as HTTP defines it.
  if (abs && rest.empty()) return "/";
  return std::string(rest);
}

std::string HostValue(std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  // More than one Host header is a malformed request, whichever one a reader would pick.
  const std::string* host = nullptr;
  for (const auto& [key, value] : headers) {
    if (!EqualIgnoringAsciiCase(key, "host")) continue;
    if (host != nullptr) return "";
    host = &value;
  }
  if (std::optional<Absolute> abs = absoluteForm(target)) return std::string(abs->authority);
  return host != nullptr ? *host : "";
}

bool ValidTarget(std::string_view target) {
  return target.starts_with('/') || target == "*" || absoluteForm(target).has_value();
}

}  // namespace keldrin::server
