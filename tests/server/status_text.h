// The status record as the page expects it, written out by hand: keys in their declared order,
// "customSites" always an array. A note about the state file is left to the test that makes one.
#pragma once

#include <string>

#include "app/app.h"
#include "state/state.h"

namespace keldrin::server {

inline std::string statusText(const app::Status& s) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string sites = "[";
  for (const std::string& site : state::Sites(s.CustomSites)) {
    if (sites.size() > 1) sites += ",";
    sites += "\"" + site + "\"";
  }
  sites += "]";
  std::string messages;
  for (const std::string& m : s.Health.Messages) {
    if (!messages.empty()) messages += ",";
    messages += "\"" + m + "\"";
  }
  return R"({"version":")" + s.Version + R"(","active":)" + b(s.Active) + R"(,"protectionOn":)" +
         b(s.ProtectionOn) + R"(,"hasPassword":)" + b(s.HasPassword) + R"(,"waiting":)" +
         b(s.Waiting) + R"(,"waitMinutes":)" + std::to_string(s.WaitMinutes) + R"(,"waitDone":)" +
         b(s.WaitDone) + R"(,"customSites":)" + sites + R"(,"blockedCount":)" +
         std::to_string(s.BlockedCount) + R"(,"appsBlocked":)" + b(s.AppsBlocked) +
         R"(,"passwordWait":)" + std::to_string(s.PasswordWaitSeconds) + R"(,"remoteLeftOut":)" +
         std::to_string(s.RemoteLeftOut) + R"(,"health":{"lastPass":)" +
         std::to_string(s.Health.LastPass) + R"(,"errors":)" + std::to_string(s.Health.Errors) +
         R"(,"messages":[)" + messages + R"(],"unsaved":")" + s.Health.Unsaved +
         R"(","stateFile":)" + (s.Health.StateFile ? "(written out by the test)" : "null") + "}" +
         R"(,"browserListLeftOut":)" + std::to_string(s.BrowserListLeftOut) + R"(,"waitEnds":)" +
         std::to_string(s.WaitEnds) +
#ifdef _WIN32
         R"(,"platform":"Windows","eventCount":)" +
#else
         R"(,"platform":"Linux","eventCount":)" +
#endif
         std::to_string(s.EventCount) + R"(,"waitTimeChecked":)" + b(s.WaitTimeChecked) + "}";
}

}  // namespace keldrin::server
