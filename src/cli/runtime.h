// The service body: assembles the App, issues the page token, serves the page and API, runs the
// enforcement pass and the program watch on their timers, and stops cleanly on request.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "app/backend.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "os/system.h"

namespace keldrin::cli {

// The App with the parts it uses, which must live as long as it does.
struct Assembly {
  std::unique_ptr<os::System> sys;
  std::unique_ptr<app::Backend> backend;
  std::unique_ptr<app::App> app;
};

// The App on this platform's System, the remote list client (KELDRIN_BACKEND_URL, else the
// built-in endpoint), the state file in the data folder and the log file; not yet opened.
Assembly newApp();

// 24 random bytes as 48 lower-case hex digits.
Result<std::string> NewToken();

// Runs the service until `stop` is raised. Blocking stays in place when it returns.
void runService(StopSignal& stop);

}  // namespace keldrin::cli
