// The remote list client on libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/client.h"
#include "backend/client_common.h"

namespace keldrin::backend {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// The body as it arrives, up to kMaxBody. `cut` is set when more came than that.
struct Body {
  std::string bytes;
  bool cut = false;
};

// Takes what still fits. Taking less than offered makes curl abort the transfer, which is how the
// rest of an oversized body stays unread; `cut` tells that abort apart from a failure.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t offered = size * count;
  size_t taken = std::min(offered, kMaxBody - body->bytes.size());
  try {
    body->bytes.append(data, taken);
  } catch (const std::exception&) {
    return 0;  // not a cut: the read failed
  }
  if (taken < offered) body->cut = true;
  return taken;
}

// Called by curl about once a second even while nothing arrives: a non-zero answer aborts.
int stopRequested(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// The Date header of the reply, as it arrives.
size_t readDate(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  if (std::optional<std::string> date = DateHeader(line)) *static_cast<std::string*>(user) = *date;
  return size * count;
}

class CurlClient final : public app::Backend {
 public:
  CurlClient(std::string url, std::chrono::milliseconds timeLimit)
      : url_(std::move(url)), timeLimit_(timeLimit) {}

  Result<std::vector<std::string>> ExtraSites(std::stop_token stop) override {
    Easy easy = prepare(stop);
    if (!easy) return Fail(std::string(kOffline));
    Body body;
    CURL* e = easy.get();
    bool set = curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!set) return Fail(std::string(kOffline));

    CURLcode result = curl_easy_perform(e);
    if (result == CURLE_ABORTED_BY_CALLBACK) return Fail(std::string(kStopped));
    long status = 0;
    // The code stays 0 until a status line has been read, whatever stopped the transfer.
    if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
      return Fail(std::string(kOffline));
    }
    bool complete = result == CURLE_OK || (result == CURLE_WRITE_ERROR && body.cut);
    return ReadReply(status, complete, body.bytes);
  }

  Result<int64_t> TrustedTime(std::stop_token stop) override {
    // Only a reply over TLS can vouch for anything: plain HTTP is not even asked.
    if (!IsHttps(url_)) return Fail(std::string(kNotHttps));
    Easy easy = prepare(stop);
    if (!easy) return Fail(std::string(kOffline));
    std::string date;
    CURL* e = easy.get();
    // The head only: the Date is all that is wanted, and a list is not sent twice a day for it.
    // Peer and host checks are curl's defaults; they are set all the same, since a reply that
    // failed them must never give a time.
    bool set = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, readDate) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HEADERDATA, &date) == CURLE_OK;
    if (!set) return Fail(std::string(kOffline));
    CURLcode result = curl_easy_perform(e);
    if (result == CURLE_ABORTED_BY_CALLBACK) return Fail(std::string(kStopped));
    // A failed verification ends the exchange before any header: nothing was read.
    if (result != CURLE_OK) return Fail(std::string(kOffline));
    time_t at = curl_getdate(date.c_str(), nullptr);
    if (date.empty() || at <= 0) return Fail(std::string(kNoDate));
    return static_cast<int64_t>(at) * 1000;
  }

 private:
  // A handle for url_ with the time limit and the stop request, or null.
  Easy prepare(std::stop_token& stop) const {
    Easy easy(curl_easy_init());
    if (!easy) return easy;
    CURL* e = easy.get();
    // The address comes from the environment: only the web schemes may be fetched, never
    // file:// or anything else curl knows. Certificate checks and no redirects are curl's
    // defaults and stay so.
    bool set = curl_easy_setopt(e, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit_.count())) ==
                   CURLE_OK &&
               // Time-outs through signals would hit whatever thread gets them.
               curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, stopRequested) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_XFERINFODATA, &stop) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (!set) easy.reset();
    return easy;
  }

  const std::string url_;
  const std::chrono::milliseconds timeLimit_;
};

}  // namespace

std::unique_ptr<app::Backend> New(std::string_view url, std::chrono::milliseconds timeLimit) {
  // Done once, before any request: curl_global_init is not safe to run beside other threads
  // that use curl.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlClient>(RequestURL(url), timeLimit);
}

}  // namespace keldrin::backend
