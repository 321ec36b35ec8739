// The events file: what happened, kept across restarts so that a friend who keeps the password
// can see wrong passwords and the like after a reboot.
#pragma once

#include <deque>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "base/error.h"

namespace keldrin::app {

// The events as the file holds them: a JSON array, newest first, of at most kEventsKept objects
// {"at": ms, "kind": text, "detail": text}. A detail longer than kEventDetailBytes is cut, so
// that the file stays small whatever a program calls itself.
inline constexpr size_t kEventDetailBytes = 256;
std::string EncodeEvents(const std::deque<Event>& events);

// The events of the file at `path`, newest first; none when it is missing. A file that is not
// what EncodeEvents writes (or is larger than any it writes) is an error.
Result<std::deque<Event>> LoadEvents(const std::filesystem::path& path);

// Adds `event` in front of the events of the file at `path` and writes it again like the state
// file, for a process that keeps no App of its own while no service runs. A file that cannot be
// read is left as it is (the error says why).
Error AddEvent(const std::filesystem::path& path, const Event& event);

}  // namespace keldrin::app
