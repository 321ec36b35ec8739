// One real enforcement pass of the engine through the Linux System, below $KELDRIN_ROOT, for the
// browser proof tests: what the browsers then read is exactly what the service would write.
//
// Usage: keldrin_policy_writer on|off [custom site]... [--remote site]...
//
// The state lives in $KELDRIN_ROOT/var/lib/keldrin/state.json between runs, so that "off" puts
// back what "on" found. Prints the pass's report as one JSON object; exits 1 when the pass
// reported an error other than the browser lists being full.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "os/data_dir.h"
#include "os/system.h"
#include "state/state.h"

int main(int argc, char** argv) {
  using namespace keldrin;
  if (argc < 2 || (std::string_view(argv[1]) != "on" && std::string_view(argv[1]) != "off")) {
    std::cerr << "usage: keldrin_policy_writer on|off [custom site]... [--remote site]...\n";
    return 2;
  }
  std::vector<std::string> custom, remote;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--remote" && i + 1 < argc) {
      remote.emplace_back(argv[++i]);
    } else {
      custom.emplace_back(argv[i]);
    }
  }

  const std::filesystem::path statePath = os::DataDir() / "state.json";
  Result<std::optional<state::State>> loaded = state::Load(statePath);
  if (!loaded) {
    std::cerr << loaded.error().message() << "\n";
    return 1;
  }
  state::State s = loaded->value_or(state::New(0));
  s.ProtectionOn = std::string_view(argv[1]) == "on";
  s.CustomSites = std::make_shared<const std::vector<std::string>>(custom);
  s.RemoteSites = std::make_shared<const std::vector<std::string>>(remote);

  std::unique_ptr<os::System> sys = os::NewSystem();
  engine::Engine engine;
  engine::Report r = engine.Apply(*sys, s);
  if (Error err = state::Save(statePath, s)) {
    std::cerr << err.message() << "\n";
    return 1;
  }

  nlohmann::json out = {{"policiesSet", r.PoliciesSet},
                        {"listsWritten", r.ListsWritten},
                        {"restored", r.Restored},
                        {"listLeftOut", r.ListLeftOut},
                        {"errors", r.Errors}};
  std::cout << out.dump() << "\n";
  for (const std::string& e : r.Errors) {
    if (!e.starts_with("browser list full: ")) return 1;
  }
  return 0;
}
