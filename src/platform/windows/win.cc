/*
 * Converts text between UTF-8 and UTF-16, turns system error codes into messages, detects Wine and
 * quotes command-line arguments. System messages arrive as UTF-16, so they pass through the
 * conversion and a trim before the caller's context goes in front. The functions keep no state
 * between calls.
 */
#include "platform/windows/win.h"

#include <climits>

namespace keldrin::platform::win {

std::string Narrow(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  int n = static_cast<int>(text.size());
  // The first call only measures; with an explicit length the size includes no terminating NUL.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), n, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Widen(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  int n = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the system store a pointer to its own buffer here, hence the cast and
  // the LocalFree below.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error WinError(std::string_view what, DWORD code) {
  return Error(std::string(what) + ": " + SystemMessage(code));
}

bool UnderWine() {
  // Takes no reference on the module, so there is nothing to free.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Quoted when it is empty or holds a blank, a tab, a line break or a double quote; backslashes
// doubled only where they precede a quote, which is how the C runtime and CommandLineToArgvW read
// them back.
std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // For a\"b the one backslash becomes three: two read back as one, the third escapes the quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // A single trailing backslash becomes two; left alone it would escape the closing quote.
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

}  // namespace keldrin::platform::win
