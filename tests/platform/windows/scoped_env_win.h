// Sets (or, given nullopt, unsets) a variable of the process environment for a scope, and puts
// the old one back. For the Windows tests, whose layer reads the environment on every call.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace keldrin::platform {

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::optional<std::wstring>& value)
      : name_(name), old_(get(name)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static std::optional<std::wstring> get(const wchar_t* name) {
    wchar_t buffer[32768];
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring(buffer, n < 32768 ? n : 0);
  }
  void set(const std::optional<std::wstring>& value) {
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace keldrin::platform
