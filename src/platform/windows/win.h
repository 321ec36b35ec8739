// Small helpers shared by the Windows platform files: UTF-8/UTF-16 at the layer's edge, error
// texts from GetLastError(), and a holder that closes a kernel handle on every way out. Internal
// to src/platform/windows: nothing outside this folder includes windows.h.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace keldrin::platform::win {

// UTF-16 to UTF-8 and back. Unpaired surrogates and invalid UTF-8 become U+FFFD.
std::string Narrow(std::wstring_view text);
std::wstring Widen(std::string_view text);

// The system's text for an error code, without the trailing line break ("error N" when the
// system has none).
std::string SystemMessage(DWORD code);
// "what: <system message>", the one shape of this layer's error texts.
Error WinError(std::string_view what, DWORD code);
inline Error LastError(std::string_view what) { return WinError(what, GetLastError()); }

// One argument of a command line, quoted so that the C runtime (and CommandLineToArgvW) reads
// it back as exactly this one argument.
std::wstring QuoteArg(std::wstring_view arg);

// Closes a kernel handle (file, process, snapshot, thread) on every way out. Move-only.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : handle_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace keldrin::platform::win
