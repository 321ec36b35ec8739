// The file calls of a Unix that has no version of its own (files_linux.cc is Linux's): they keep
// every file as it is, which makes the hosts writer write the file where it is.
#include "platform/posix/posix.h"

namespace keldrin::platform::posix {

// Without a way to read them, a file that replaced this one would lose its ACLs or labels:
// refused, so that the file is written where it is and keeps them.
Error CopyExtendedAttributes(int, int, const std::filesystem::path& toPath) {
  return Error("copy attributes to " + PathText(toPath) + ": not supported on this system");
}

bool ExchangeFiles(const std::filesystem::path&, const std::filesystem::path&) { return false; }

}  // namespace keldrin::platform::posix
