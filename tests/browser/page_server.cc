// The settings page and its API as the browser tests see them: the real handler and HTTP server
// over an App on a FakeSystem, with a clock that moves only when a test says so and a remote list
// that is never reachable. Prints "port=<port> token=<token>" once it listens and serves until its
// standard input closes.
//
// Two routes that the real program does not have let a test reach any state:
//   POST /test/advance?ms=N   moves the clock (and the clock since boot) forward by N
//                             milliseconds;
//   POST /test/reset          starts over from a fresh state file. An optional JSON body
//                             {"customSites": [...]} puts sites into the file as they are,
//                             unnormalised, which the API itself would never let in;
//                             {"stateText": "...", "backupText": "..."} writes those texts as the
//                             state file and its backup instead (either may be left out: no file).
//   POST /test/unsaved        {"fail": true} puts a folder where the state file is, so that every
//                             save fails; {"fail": false} takes it away again.
//   POST /test/fail           {"op": "WriteHosts", "message": "Disk full"} makes that system
//                             call fail from now on (see FakeSystem::Fail); {} clears all.
//   POST /test/tick           runs one pass, as the service does every 10 seconds.
//   POST /test/hosts          replaces the hosts file with the body, as someone editing it would.
//   POST /test/programs       {"names": [...]} starts those programs and runs the program watch.
// Usage: keldrin_page_server [port]   (0 or nothing: any free port)

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/backend.h"
#include "base/hex.h"
#include "os/crypto.h"
#include "server/handler.h"
#include "server/http_server.h"
#include "state/state.h"
#include "tests/fakes/fake_system.h"

namespace keldrin {
namespace {

class OfflineBackend : public app::Backend {
 public:
  Result<std::vector<std::string>> ExtraSites(std::stop_token) override { return Fail("offline"); }
  Result<int64_t> TrustedTime(std::stop_token) override { return Fail("offline"); }
};

// One App with everything it holds a reference to. Requests in progress keep theirs alive
// through a reset.
struct Instance {
  std::filesystem::path statePath;
  os::FakeSystem sys;
  OfflineBackend backend;
  std::unique_ptr<app::App> app;
  server::Server::Handler handler;
};

server::Response json(int status, const nlohmann::json& value) {
  return server::writeJSON(status, value.dump());
}

class PageServer {
 public:
  PageServer(std::filesystem::path dir, std::string token)
      : dir_(std::move(dir)), token_(std::move(token)) {}

  // Sets the port the handler accepts in the host value; call before the first reset.
  void SetPort(uint16_t port) { port_ = port; }

  // The texts of a state file and its backup, as a test wrote them; nullopt: no file.
  struct Files {
    std::optional<std::string> state, backup;
  };

  // A fresh state file (with the given custom sites, unchecked), or the files given, and a new
  // App over it.
  Error Reset(const std::vector<std::string>& customSites, const std::optional<Files>& files) {
    auto next = std::make_shared<Instance>();
    std::filesystem::path path;
    {
      std::lock_guard lock(mu_);
      path = dir_ / ("state-" + std::to_string(++resets_) + ".json");
    }
    next->statePath = path;
    state::State s = state::New(clock_.load());
    if (!customSites.empty()) {
      s.CustomSites = std::make_shared<const std::vector<std::string>>(customSites);
    }
    if (files) {
      if (files->state) std::ofstream(path, std::ios::binary) << *files->state;
      if (files->backup) std::ofstream(state::BackupPath(path), std::ios::binary) << *files->backup;
    } else if (Error err = state::Save(path, s)) {
      return err;
    }
    next->app = std::make_unique<app::App>(
        next->sys, next->backend, path, [this] { return clock_.load(); }, app::App::Log(),
        [this] { return sinceBoot_.load(); });
    if (Error err = next->app->Open()) return err;
    next->handler = server::NewHandler(*next->app, token_, port_);
    std::lock_guard lock(mu_);
    current_ = std::move(next);
    return Error();
  }

  server::Response Handle(const server::Request& req) {
    std::string path = req.Path();
    if (path == "/test/advance" && req.method == "POST") return advance(req);
    if (path == "/test/reset" && req.method == "POST") return reset(req);
    std::shared_ptr<Instance> instance;
    {
      std::lock_guard lock(mu_);
      instance = current_;
    }
    if (!instance) return server::plainText(503, "starting");
    if (path == "/test/fail" && req.method == "POST") return fail(*instance, req);
    if (path == "/test/tick" && req.method == "POST") {
      instance->app->Tick();
      return json(200, {{"ok", true}});
    }
    if (path == "/test/hosts" && req.method == "POST") {
      instance->sys.SetHosts(req.body);
      return json(200, {{"ok", true}});
    }
    if (path == "/test/programs" && req.method == "POST") return programs(*instance, req);
    if (path == "/test/unsaved" && req.method == "POST") return unsaved(*instance, req);
    return instance->handler(req);
  }

 private:
  server::Response advance(const server::Request& req) {
    std::string_view target = req.target;
    size_t at = target.find("ms=");
    int64_t ms = -1;
    if (at != std::string_view::npos) {
      std::string_view digits = target.substr(at + 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    }
    if (ms < 0) return json(400, {{"error", "ms"}, {"ok", false}});
    // Time that passes moves the clock no one can set as well.
    sinceBoot_ += ms;
    return json(200, {{"now", clock_ += ms}, {"ok", true}});
  }

  static server::Response fail(Instance& instance, const server::Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return json(400, {{"error", "body"}, {"ok", false}});
    if (!body.contains("op")) {
      instance.sys.ClearFailures();
      return json(200, {{"ok", true}});
    }
    if (!body["op"].is_string() || !body.value("message", nlohmann::json()).is_string()) {
      return json(400, {{"error", "body"}, {"ok", false}});
    }
    instance.sys.Fail(body["op"].get<std::string>(), body["message"].get<std::string>());
    return json(200, {{"ok", true}});
  }

  static server::Response programs(Instance& instance, const server::Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("names", nlohmann::json()).is_array()) {
      return json(400, {{"error", "body"}, {"ok", false}});
    }
    std::vector<os::Proc> procs;
    uint32_t pid = 1000;
    for (const nlohmann::json& name : body["names"]) {
      if (!name.is_string()) return json(400, {{"error", "names"}, {"ok", false}});
      procs.push_back({pid++, name.get<std::string>(), ""});
    }
    instance.sys.SetProcesses(std::move(procs));
    instance.app->EnforceApps();
    return json(200, {{"ok", true}});
  }

  static server::Response unsaved(Instance& instance, const server::Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("fail", nlohmann::json()).is_boolean()) {
      return json(400, {{"error", "body"}, {"ok", false}});
    }
    std::error_code ec;
    std::filesystem::remove_all(instance.statePath, ec);
    // A folder with something in it: no rename can replace it.
    if (body["fail"].get<bool>()) std::filesystem::create_directories(instance.statePath / "x", ec);
    if (ec) return json(500, {{"error", ec.message()}, {"ok", false}});
    return json(200, {{"ok", true}});
  }

  server::Response reset(const server::Request& req) {
    std::vector<std::string> sites;
    std::optional<Files> files;
    if (!req.body.empty()) {
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object()) return json(400, {{"error", "body"}, {"ok", false}});
      for (const auto& [key, file] :
           {std::pair{"stateText", &Files::state}, std::pair{"backupText", &Files::backup}}) {
        auto text = body.find(key);
        if (text == body.end()) continue;
        if (!text->is_string()) return json(400, {{"error", key}, {"ok", false}});
        if (!files) files.emplace();
        (*files).*file = text->get<std::string>();
      }
      auto found = body.find("customSites");
      if (found != body.end()) {
        if (!found->is_array()) return json(400, {{"error", "customSites"}, {"ok", false}});
        for (const nlohmann::json& site : *found) {
          if (!site.is_string()) return json(400, {{"error", "customSites"}, {"ok", false}});
          sites.push_back(site.get<std::string>());
        }
      }
    }
    if (Error err = Reset(sites, files)) {
      return json(500, {{"error", err.message()}, {"ok", false}});
    }
    return json(200, {{"now", clock_.load()}, {"ok", true}});
  }

  const std::filesystem::path dir_;
  const std::string token_;
  uint16_t port_ = 0;
  // Starts at the real time, so the state looks like that of a real install, then stands still.
  std::atomic<int64_t> clock_{app::NowMs()};
  // The clock since the machine started: it stands still too, and moves with clock_.
  std::atomic<int64_t> sinceBoot_{3'600'000};

  std::mutex mu_;  // guards current_ and resets_
  std::shared_ptr<Instance> current_;
  int resets_ = 0;
};

std::filesystem::path tempDir() {
  std::random_device random;
  std::string name = "keldrin-page-server-";
  for (int i = 0; i < 4; ++i) name += std::to_string(random() % 10000);
  return std::filesystem::temp_directory_path() / name;
}

int run(int argc, char** argv) {
  uint16_t port = 0;
  if (argc > 1) {
    std::string_view arg = argv[1];
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), port);
    if (ec != std::errc() || end != arg.data() + arg.size()) {
      std::cerr << "usage: keldrin_page_server [port]\n";
      return 2;
    }
  }
  Result<std::vector<uint8_t>> random = os::RandomBytes(24);
  if (!random) {
    std::cerr << "random: " << random.error().message() << "\n";
    return 1;
  }

  std::filesystem::path dir = tempDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  PageServer page(dir, HexEncode(*random));

  Result<std::unique_ptr<server::Server>> server = server::Server::Start(
      "127.0.0.1", port, [&page](const server::Request& req) { return page.Handle(req); });
  if (!server) {
    std::cerr << "listen: " << server.error().message() << "\n";
    std::filesystem::remove_all(dir, ec);
    return 1;
  }
  page.SetPort((*server)->Port());
  if (Error err = page.Reset({}, std::nullopt)) {
    std::cerr << "state: " << err.message() << "\n";
    std::filesystem::remove_all(dir, ec);
    return 1;
  }

  std::cout << "port=" << (*server)->Port() << " token=" << HexEncode(*random) << std::endl;
  while (std::cin.get() != std::char_traits<char>::eof()) {
  }

  (*server)->Shutdown();
  server->reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace keldrin

int main(int argc, char** argv) { return keldrin::run(argc, argv); }
