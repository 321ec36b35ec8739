// Small helpers shared by the Windows platform files: UTF-8/UTF-16 at the layer's edge, error
// texts from GetLastError(), and holders that close system handles on every way out. Internal
// to the Windows-only files (the platform layer and the Windows entry point): no portable file
// includes windows.h.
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

// Whether the process runs under Wine, which differs from Windows where the layer must know it
// (sessions, file rights).
bool UnderWine();

// One argument of a command line, quoted so that the C runtime (and CommandLineToArgvW) reads
// it back as exactly this one argument.
std::wstring QuoteArg(std::wstring_view arg);

// Owns one system handle of type T and closes it with Closer on every way out. Move-only.
template <typename T, typename Closer>
class Unique {
 public:
  Unique() = default;
  explicit Unique(T h) : handle_(h) {}
  Unique(Unique&& other) noexcept : handle_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  explicit operator bool() const { return handle_ != nullptr; }
  T get() const { return handle_; }
  // For the call that opens the handle; only on an empty holder.
  T* out() { return &handle_; }
  // Hands the handle over without closing it, e.g. to close it by hand and see the error.
  T release() {
    T h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset() {
    if (handle_ != nullptr) Closer{}(handle_);
    handle_ = nullptr;
  }

 private:
  T handle_ = nullptr;
};

struct CloseKernelHandle {
  void operator()(HANDLE h) const { CloseHandle(h); }
};

// A kernel handle (file, process, snapshot, thread, token). INVALID_HANDLE_VALUE, which some
// calls return for failure, counts as no handle.
class Handle : public Unique<HANDLE, CloseKernelHandle> {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : Unique(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
};

}  // namespace keldrin::platform::win
