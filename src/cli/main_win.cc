// The Windows entry point: wmain receives the arguments in UTF-16, as the system holds them; the
// program works in UTF-8 from here on.
#include <windows.h>

#include <string>
#include <vector>

#include "cli/commands.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();  // the terminating NUL that the conversion counted
    args.push_back(std::move(arg));
  }
  return keldrin::cli::Main(args);
}
