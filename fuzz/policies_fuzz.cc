// Firefox's policies.json as other administrators (or anything) may have left it, merged with
// Keldrin's values: a file that is not a policy file is refused and left byte for byte as it was;
// in one that is, every member that is not the one set stays as it was, and taking the value out
// again gives the file back.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/linux/browser_policies.h"

using namespace keldrin;
using json = nlohmann::json;

namespace {

// A sandbox root of this process's own, where the Linux layer looks for every system file.
const std::filesystem::path& root() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() /
                              ("keldrin-fuzz-policies-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "etc/firefox/policies");
    ::setenv("KELDRIN_ROOT", d.c_str(), 1);
    return d;
  }();
  return dir;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every member of `before` but `except` is in `after`, unchanged.
bool keeps(const json& before, const json& after, std::string_view except) {
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (it.key() == except) continue;
    if (!after.contains(it.key()) || after.at(it.key()) != it.value()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = root() / "etc/firefox/policies/policies.json";
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << input;

  constexpr std::string_view kName = "DisablePrivateBrowsing";
  const std::optional<platform::policies::Place> firefox =
      platform::policies::Find(R"(SOFTWARE\Policies\Mozilla\Firefox)");
  FUZZ_CHECK(firefox.has_value());
  const json before = json::parse(input, nullptr, false);
  const bool policyFile =
      before.is_object() && (!before.contains("policies") || before.at("policies").is_object());
  if (Error err = platform::policies::Set(*firefox, kName, os::ValueKind::kNumber, "", 1)) {
    FUZZ_CHECK(readFile(file) == input);
    return 0;
  }
  FUZZ_CHECK(policyFile);
  const json after = json::parse(readFile(file), nullptr, false);
  FUZZ_CHECK(after.is_object() && after.contains("policies") && after.at("policies").is_object());
  FUZZ_CHECK(keeps(before, after, "policies"));
  const json none = json::object();
  const json& was = before.contains("policies") ? before.at("policies") : none;
  FUZZ_CHECK(keeps(was, after.at("policies"), kName));
  Result<os::RegValue> value = platform::policies::Get(*firefox, kName);
  FUZZ_CHECK(value && value->Existed && value->Num == 1);

  // Taken out again, what was there before comes back where it had nothing of Keldrin's.
  if (!was.contains(kName) && !was.empty()) {
    FUZZ_CHECK(!platform::policies::DeleteValue(*firefox, kName));
    FUZZ_CHECK(json::parse(readFile(file), nullptr, false) == before);
  }
  return 0;
}
