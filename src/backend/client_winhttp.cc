// The remote list client on WinHTTP.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/client.h"
#include "backend/client_common.h"
#include "base/mutex.h"

namespace keldrin::backend {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a session, connection or request handle on every way out.
class Internet {
 public:
  explicit Internet(HINTERNET handle) : handle_(handle) {}
  Internet(Internet&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Internet& operator=(Internet&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  explicit operator bool() const { return handle_ != nullptr; }
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

std::optional<std::wstring> widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

// WinHTTP knows time-outs per phase only (resolve, connect, send, each receive). The limit
// covers the whole exchange, so every blocking call gets what is left of it; between calls the
// deadline is checked here.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now() + limit) {}

  // Gives the request's next blocking call the time that is left; false once none is.
  bool Arm(HINTERNET request) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    // The wait for the response head has a limit of its own (90 seconds by default), which the
    // per-phase time-outs do not touch.
    DWORD headMs = static_cast<DWORD>(ms);
    return WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
           WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs,
                            sizeof(headMs));
  }

 private:
  Clock::time_point end_;
};

// Reads at most kMaxBody bytes into `body`; false when reading failed or the time ran out. Each
// read takes only what is already there, so no call waits on more than one receive.
bool readBody(HINTERNET request, const Deadline& deadline, std::string& body) {
  while (body.size() < kMaxBody) {
    DWORD available = 0;
    if (!deadline.Arm(request) || !WinHttpQueryDataAvailable(request, &available)) return false;
    if (available == 0) return true;
    DWORD want = static_cast<DWORD>(std::min<size_t>(available, kMaxBody - body.size()));
    size_t had = body.size();
    body.resize(had + want);
    DWORD got = 0;
    if (!WinHttpReadData(request, body.data() + had, want, &got)) return false;
    body.resize(had + got);
    if (got == 0) return true;
  }
  return true;  // cut: the rest stays unread
}

// The handles of one request, closed in the reverse order of their opening.
struct Opened {
  Internet session{nullptr};
  Internet connection{nullptr};
  Internet request{nullptr};
  bool secure = false;
};

// Opens a request with `verb` for `address` and sends it; an error when no response head came.
Result<Opened> send(const std::string& address, const wchar_t* verb, const Deadline& deadline) {
  auto offline = [] { return Fail(std::string(kOffline)); };

  std::optional<std::wstring> url = widen(address);
  if (!url) return offline();
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // -1: point into `url` rather than copy.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url->c_str(), 0, 0, &parts)) return offline();
  // The address comes from the environment: only the web schemes are fetched.
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return offline();
  }
  if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) return offline();
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The path and query are taken as written, from the end of the host and port on, rather than
  // from the cracker: Wine's drops a query that follows the port directly.
  size_t authorityEnd =
      static_cast<size_t>(parts.lpszHostName - url->c_str()) + parts.dwHostNameLength;
  std::wstring object =
      url->substr(std::min(url->find_first_of(L"/?#", authorityEnd), url->size()));
  // As curl does: a fragment is not sent, and an address without a path asks for "/".
  object = object.substr(0, object.find(L'#'));
  if (object.empty() || object.front() != L'/') object.insert(0, 1, L'/');

  Opened o;
  o.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  o.session = Internet(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!o.session) return offline();
  o.connection = Internet(WinHttpConnect(o.session.get(), host.c_str(), parts.nPort, 0));
  if (!o.connection) return offline();
  // WINHTTP_FLAG_SECURE with none of the SECURITY_FLAG_IGNORE_* options: a certificate chain
  // that Windows does not verify ends the exchange before a response head.
  o.request = Internet(WinHttpOpenRequest(o.connection.get(), verb, object.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          o.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!o.request) return offline();
  // Redirects are not followed, as with curl, so both builds read the same replies.
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(o.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects,
                        sizeof(noRedirects))) {
    return offline();
  }

  if (!deadline.Arm(o.request.get()) ||
      !WinHttpSendRequest(o.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !deadline.Arm(o.request.get()) || !WinHttpReceiveResponse(o.request.get(), nullptr)) {
    return offline();
  }
  return o;
}

// One whole exchange: the sites of the reply at `address`, or the error.
Result<std::vector<std::string>> fetch(const std::string& address,
                                       std::chrono::milliseconds limit) {
  Deadline deadline(limit);
  Result<Opened> o = send(address, L"GET", deadline);
  if (!o) return o.error();
  HINTERNET request = o->request.get();
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(std::string(kServer));
  }
  std::string body;
  bool complete = readBody(request, deadline, body);
  return ReadReply(static_cast<long>(status), complete, body);
}

// The Date of a verified HTTPS reply to a HEAD request for `address`, or the error.
Result<int64_t> askTime(const std::string& address, std::chrono::milliseconds limit) {
  // Only a reply over TLS can vouch for anything: plain HTTP is not even asked.
  if (!IsHttps(address)) return Fail(std::string(kNotHttps));
  Deadline deadline(limit);
  Result<Opened> o = send(address, L"HEAD", deadline);
  if (!o) return o.error();
  if (!o->secure) return Fail(std::string(kNotHttps));
  SYSTEMTIME date{};
  DWORD size = sizeof(date);
  FILETIME file{};
  if (!WinHttpQueryHeaders(o->request.get(), WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                           WINHTTP_HEADER_NAME_BY_INDEX, &date, &size, WINHTTP_NO_HEADER_INDEX) ||
      !SystemTimeToFileTime(&date, &file)) {
    return Fail(std::string(kNoDate));
  }
  // 100-nanosecond steps since 1601, to milliseconds since 1970.
  constexpr int64_t kEpochDifferenceMs = 11'644'473'600'000;
  uint64_t ticks = (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  int64_t ms = static_cast<int64_t>(ticks / 10'000) - kEpochDifferenceMs;
  if (ms <= 0) return Fail(std::string(kNoDate));
  return ms;
}

// The outcome of an exchange that runs on a thread of its own, shared by that thread and the
// caller, which may stop waiting for it.
template <typename T>
struct Exchange {
  Mutex mu;
  CondVar done;  // result came, or the caller was asked to stop
  std::optional<Result<T>> result GUARDED_BY(mu);
};

// Runs `run` on a thread of its own and waits for it, or for `stop`. WinHTTP's blocking calls
// cannot be interrupted (closing the handle from another thread does not end a wait for the
// response under every implementation), so the exchange owns everything it touches; a stop
// request leaves it to end at its own time limit.
template <typename T, typename Run>
Result<T> detached(std::stop_token stop, Run run) {
  auto exchange = std::make_shared<Exchange<T>>();
  try {
    std::thread([exchange, run] {
      Result<T> result = run();
      MutexLock lock(exchange->mu);
      exchange->result = std::move(result);
      exchange->done.NotifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return run();  // no thread to spare: wait for it here
  }
  std::stop_callback wake(stop, [&exchange] {
    MutexLock lock(exchange->mu);
    exchange->done.NotifyAll();
  });
  MutexLock lock(exchange->mu);
  while (!exchange->result && !stop.stop_requested()) exchange->done.Wait(exchange->mu);
  if (!exchange->result) return Fail(std::string(kStopped));
  return std::move(*exchange->result);
}

class WinHttpClient final : public app::Backend {
 public:
  WinHttpClient(std::string url, std::chrono::milliseconds timeLimit)
      : url_(std::move(url)), timeLimit_(timeLimit) {}

  Result<std::vector<std::string>> ExtraSites(std::stop_token stop) override {
    return detached<std::vector<std::string>>(
        stop, [url = url_, limit = timeLimit_] { return fetch(url, limit); });
  }

  Result<int64_t> TrustedTime(std::stop_token stop) override {
    return detached<int64_t>(stop,
                             [url = url_, limit = timeLimit_] { return askTime(url, limit); });
  }

 private:
  const std::string url_;
  const std::chrono::milliseconds timeLimit_;
};

}  // namespace

std::unique_ptr<app::Backend> New(std::string_view url, std::chrono::milliseconds timeLimit) {
  return std::make_unique<WinHttpClient>(RequestURL(url), timeLimit);
}

}  // namespace keldrin::backend
