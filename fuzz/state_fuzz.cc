// A state file as anything may have left it: Load reads it or says why not, and a record it reads
// is saved and read back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/fuzz.h"
#include "state/state.h"

using namespace keldrin;

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() /
                              ("keldrin-fuzz-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = folder() / "state.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  Result<std::optional<state::State>> loaded = state::Load(file);
  if (!loaded) return 0;
  FUZZ_CHECK(loaded->has_value());

  const std::filesystem::path again = folder() / "again.json";
  FUZZ_CHECK(!state::Save(again, **loaded));
  Result<std::optional<state::State>> reloaded = state::Load(again);
  FUZZ_CHECK(reloaded && reloaded->has_value());
  FUZZ_CHECK(**reloaded == **loaded);
  return 0;
}
