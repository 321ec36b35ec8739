// The Windows layer's command lines: arguments quoted so that the child reads back exactly what
// was given, and RunHidden starting a real program.
#include "platform/windows/win.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "os/process.h"

namespace keldrin::platform {
namespace {

TEST(WinQuoteArg, Quotes) {
  struct Case {
    std::wstring arg, want;
  } cases[] = {
      {L"", L"\"\""},
      {L"a", L"a"},
      {L"a b", L"\"a b\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"a\\b", L"a\\b"},              // backslashes alone mean nothing
      {L"a b\\", L"\"a b\\\\\""},      // doubled before the closing quote
      {L"a\\\"b", L"\"a\\\\\\\"b\""},  // doubled and one more before a quote
      {L"a\tb", L"\"a\tb\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win::QuoteArg(c.arg), c.want) << win::Narrow(c.arg);
  }
}

TEST(WinQuoteArg, CommandLineToArgvWReadsBackEveryArgument) {
  const std::vector<std::wstring> args = {
      L"",       L"a",    L" ",    L"a b",           L"\"",      L"\"\"",  L"a\"b",
      L"\\",     L"\\\\", L"a\\",  L"a b\\",         L"a\\\\ b", L"\\\"",  L"a\\\"b c",
      L"\\\\\"", L"x\ty", L"x\ny", L"-\u00E9\u4E2D", L"%PATH%",  L"a&b|c", L"^",
  };
  // The program name comes first: it is split by rules of its own.
  std::wstring line = L"prog";
  for (const std::wstring& arg : args) line += L' ' + win::QuoteArg(arg);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> back(argv + 1, argv + argc);
  LocalFree(argv);
  ASSERT_EQ(back.size(), args.size()) << win::Narrow(line);
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(back[i], args[i]) << "argument " << i << " in " << win::Narrow(line);
  }
}

TEST(WinRunHidden, ExitCodeAndMissingProgram) {
  Result<int> code = os::RunHidden("cmd", {"/c", "exit 3"});
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 3);

  Result<int> missing = os::RunHidden("keldrin-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("start ")) << missing.error().message();
  EXPECT_NE(missing.error().message().find("keldrin-no-such-program.exe: "), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace keldrin::platform
