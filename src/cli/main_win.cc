// The Windows entry point: wmain receives the arguments in UTF-16, as the system holds them; the
// program works in UTF-8 from here on.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/windows/win.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(keldrin::platform::win::Narrow(argv[i]));
  return keldrin::cli::Main(args);
}
