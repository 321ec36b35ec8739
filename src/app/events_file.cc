/*
 * Keeps a short history of events as a JSON array in one file, newest first. Adding an event reads
 * the whole file, puts the event in front and replaces the file, so the encoder's cap drops the
 * oldest. Nothing here locks: two additions at once on one path could lose an event, so callers
 * must take turns.
 */
#include "app/events_file.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/path.h"
#include "os/file.h"

namespace keldrin::app {
namespace {

using Json = nlohmann::json;

// Far above what kEventsKept events of bounded details take: more is no file of ours.
constexpr uintmax_t kMaxFileBytes = 1 << 20;

Error fail(const std::filesystem::path& path, const std::string& why) {
  return Error("events file " + PathText(path) + ": " + why);
}

}  // namespace

std::string EncodeEvents(const std::deque<Event>& events) {
  Json list = Json::array();
  for (const Event& e : events) {
    // The front is kept: with kEventsKept at 200, a full list plus one new event makes 201, and
    // the last, oldest one is left out.
    if (list.size() == kEventsKept) break;
    list.push_back({{"at", e.At},
                    {"kind", e.Kind},
                    {"detail", e.Detail.substr(0, std::min(e.Detail.size(), kEventDetailBytes))}});
  }
  // A name cut inside a character, or not UTF-8 at all, must not make the write fail.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::deque<Event>> LoadEvents(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Tested before ec, because status may set ec for a missing file too; no file yet simply means
  // no events.
  if (status.type() == std::filesystem::file_type::not_found) return std::deque<Event>();
  if (ec) return std::unexpected(fail(path, ec.message()));
  if (status.type() != std::filesystem::file_type::regular) {
    return std::unexpected(fail(path, "not a regular file"));
  }
  if (uintmax_t size = std::filesystem::file_size(path, ec); ec || size > kMaxFileBytes) {
    return std::unexpected(fail(path, ec ? ec.message() : "too large"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fail(path, "cannot be opened"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Checked again on what was read, since the file can grow after its size was taken.
  if (text.size() > kMaxFileBytes) return std::unexpected(fail(path, "too large"));

  // Text that does not parse, an empty file included, gives a discarded value, which the array
  // test below refuses.
  Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return std::unexpected(fail(path, "not a list of events"));
  std::deque<Event> events;
  for (const Json& item : list) {
    if (events.size() == kEventsKept) break;
    // One malformed entry rejects the whole file.
    if (!item.is_object() || !item.contains("at") || !item["at"].is_number_integer() ||
        !item.contains("kind") || !item["kind"].is_string() || !item.contains("detail") ||
        !item["detail"].is_string()) {
      return std::unexpected(fail(path, "an event is not as written"));
    }
    events.push_back({item["at"].get<int64_t>(), item["kind"].get<std::string>(),
                      item["detail"].get<std::string>()});
  }
  return events;
}

Error AddEvent(const std::filesystem::path& path, const Event& event) {
  Result<std::deque<Event>> events = LoadEvents(path);
  // An unreadable file is left as it is, and the new event is not stored.
  if (!events) return events.error();
  events->push_front(event);
  return os::WriteFileAtomically(path, EncodeEvents(*events), os::FileAccess::kOwner);
}

}  // namespace keldrin::app
