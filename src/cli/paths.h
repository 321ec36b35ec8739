#pragma once

#include <filesystem>

#include "platform/service.h"

namespace keldrin::cli {

inline std::filesystem::path statePath() { return platform::DataDir() / "state.json"; }
inline std::filesystem::path tokenPath() { return platform::DataDir() / "ui-token"; }
inline std::filesystem::path logPath() { return platform::DataDir() / "log.txt"; }

}  // namespace keldrin::cli
