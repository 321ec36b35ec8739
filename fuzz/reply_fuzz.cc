// The remote list's reply, as any server (or anything on the way) may send it: read as the clients
// read it, and what it yields is merged as the App merges it. A list is only ever taken from a
// JSON object with "ok" true; every site kept is canonical.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client_common.h"
#include "fuzz/fuzz.h"
#include "sites/sites.h"

using namespace keldrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the status: most inputs are read as a 200.
  const long status = size > 0 && data[0] < 8 ? 100L * data[0] + data[0] : 200L;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<std::vector<std::string>> sites = backend::ReadReply(status, true, body);
  if (!sites) return 0;
  FUZZ_CHECK(status / 100 == 2);
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(reply.is_object() && reply.value("ok", false) == true);
  for (const std::string& site : sites::Merge({*sites})) {
    FUZZ_CHECK(sites::Normalize(site) == site);
  }
  return 0;
}
