// The default browser on Windows, through ShellExecute.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "base/ascii.h"
#include "os/desktop.h"
#include "platform/windows/win.h"

namespace keldrin::os {
namespace {

namespace win = platform::win;

// ShellExecute's own small error numbers, as system error codes.
DWORD shellErrorCode(INT_PTR result) {
  switch (result) {
    case 0:
      return ERROR_OUTOFMEMORY;
    case SE_ERR_SHARE:
      return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
      return ERROR_DLL_NOT_FOUND;
    default:  // the others (file or path not found, access denied, ...) are system codes already
      return static_cast<DWORD>(result);
  }
}

bool isWebAddress(std::string_view url) {
  auto startsWith = [url](std::string_view prefix) {
    return url.size() > prefix.size() &&
           EqualIgnoringAsciiCase(url.substr(0, prefix.size()), prefix);
  };
  return startsWith("http://") || startsWith("https://");
}

}  // namespace

Error OpenURL(std::string_view url) {
  // ShellExecute runs whatever it is given: a path or a bare name would start a program.
  if (!isWebAddress(url)) return Error("not a web address: " + std::string(url));
  // Shell extensions that handle the address may use COM.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring address = win::Widen(url);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  if (result <= 32) return win::WinError("open " + std::string(url), shellErrorCode(result));
  return Error();
}

}  // namespace keldrin::os
