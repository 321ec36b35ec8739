// Requests to the local API as any local program may send them, through the real handler and an
// App over the fake system: the guard, the router and the body's decoding never fail, and every
// reply is either one of the page's files or well-formed (JSON replies parse).
//
// An input is a request head and body: "METHOD TARGET" on the first line, header lines up to an
// empty one, then the body. The machine's host and this start's token are sent first, so that
// inputs reach past the guard; the input's own headers come after them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "fuzz/fuzz.h"
#include "server/handler.h"
#include "server/http.h"
#include "tests/fakes/fake_system.h"

using namespace keldrin;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// No remote list and no trusted time: every request of them fails at once.
class Offline : public app::Backend {
 public:
  Result<std::vector<std::string>> ExtraSites(std::stop_token) override { return Fail("offline"); }
  Result<int64_t> TrustedTime(std::stop_token) override { return Fail("offline"); }
};

struct Service {
  Service() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("keldrin-fuzz-request-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    app = std::make_unique<app::App>(sys, backend, dir / "state.json");
    FUZZ_CHECK(!app->Open());
    handler = server::NewHandler(*app, std::string(kToken));
  }
  os::FakeSystem sys;
  Offline backend;
  std::unique_ptr<app::App> app;
  server::Server::Handler handler;
};

// The line up to the next line feed (without it), and the rest after it.
std::string_view nextLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

server::Request requestOf(std::string_view input) {
  server::Request r;
  std::string_view head = nextLine(input);
  const size_t space = head.find(' ');
  r.method = std::string(head.substr(0, space));
  r.target = space == std::string_view::npos ? "" : std::string(head.substr(space + 1));
  r.headers = {{"Host", "localhost:47123"},
               {std::string(server::kTokenHeader), std::string(kToken)}};
  for (std::string_view line = nextLine(input); !line.empty(); line = nextLine(input)) {
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  r.host = server::HostValue(r.target, r.headers);
  r.bodyCut = input.size() > server::kMaxBody;
  r.body = std::string(input.substr(0, server::kMaxBody));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service();  // lives for the whole run, as the service does
  const server::Response reply =
      service->handler(requestOf(std::string_view(reinterpret_cast<const char*>(data), size)));
  FUZZ_CHECK(reply.status >= 200 && reply.status < 600);
  for (const auto& [name, value] : reply.headers) {
    if (name == "Content-Type" && value == "application/json") {
      FUZZ_CHECK(nlohmann::json::accept(reply.body));
    }
  }
  return 0;
}
