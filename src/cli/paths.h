/*
 * Builds the paths of the files kept under os::DataDir(), so that writers and readers agree on
 * each name.
 */
#pragma once

#include <filesystem>

#include "os/data_dir.h"

namespace keldrin::cli {

inline std::filesystem::path statePath() { return os::DataDir() / "state.json"; }
inline std::filesystem::path tokenPath() { return os::DataDir() / "ui-token"; }
inline std::filesystem::path logPath() { return os::DataDir() / "log.txt"; }
inline std::filesystem::path eventsPath() { return os::DataDir() / "events.json"; }

}  // namespace keldrin::cli
