// The file calls that Linux spells its own way: extended attributes and the exchange of two files.
#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <string>

#include "platform/posix/posix.h"

namespace keldrin::platform::posix {
namespace {

// The whole of a list or a value, or the errno of the failure. Asked first for its size: another
// program may change it between the two calls, so ERANGE asks again.
template <typename Call>
std::expected<std::string, int> sized(Call call) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::string data(static_cast<size_t>(size), '\0');
    ssize_t n = call(data.data(), data.size());
    if (n >= 0) {
      data.resize(static_cast<size_t>(n));
      return data;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
}

}  // namespace

Error CopyExtendedAttributes(int from, int to, const std::filesystem::path& toPath) {
  std::expected<std::string, int> names =
      sized([from](char* buffer, size_t size) { return ::flistxattr(from, buffer, size); });
  if (!names) {
    if (names.error() == ENOTSUP) return Error();
    return PathError("list attributes for", toPath, names.error());
  }
  // One NUL-terminated name after the other.
  for (size_t at = 0; at < names->size();) {
    std::string name(names->c_str() + at);
    at += name.size() + 1;
    std::expected<std::string, int> value = sized([from, &name](char* buffer, size_t size) {
      return ::fgetxattr(from, name.c_str(), buffer, size);
    });
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed meanwhile
      return PathError("read attribute " + name + " for", toPath, value.error());
    }
    if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return PathError("set attribute " + name + " on", toPath, errno);
    }
  }
  return Error();
}

bool ExchangeFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace keldrin::platform::posix
