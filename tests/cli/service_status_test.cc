/*
 * Runs AskService against a local server that plays one scripted reply, and checks both the
 * request it sends and what it makes of the answer. A status comes back only from an ok reply with
 * a well-typed status object; refusals, malformed bodies, silence and a closed port all give
 * nullopt.
 */
#include "cli/service_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/backend/test_http_server.h"

namespace keldrin::cli {
namespace {

using backend::Script;
using backend::TestHttpServer;
using namespace std::chrono_literals;

TEST(AskService, ReadsTheStatusOfAnOkReply) {
  TestHttpServer server(Script{.body =
                                   R"({"ok":true,"status":{"version":"1.1.1","protectionOn":true,)"
                                   R"("hasPassword":false,"customSites":[]}})"});
  ASSERT_TRUE(server.listening());
  std::optional<ServiceStatus> status = AskService("tok", server.port(), 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->protectionOn);
  EXPECT_FALSE(status->hasPassword);
  // Named as the page names the service, or its guard refuses the request.
  std::vector<std::string> heads = server.Requests();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  // rfind from position 0 can match only at the start, so this is a prefix test on the request
  // line.
  EXPECT_EQ(head.rfind("GET /api/status HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("X-Keldrin-Token: tok"), std::string::npos) << head;
}

TEST(AskService, NoStatusWithoutAnOkStatusReply) {
  struct Case {
    const char* name;
    Script script;
  } cases[] = {
      {"token refused", Script{.status = 401, .body = "unauthorized"}},
      {"not JSON", Script{.body = "<html>"}},
      {"not ok", Script{.body = R"({"ok":false,"error":"reopen"})"}},
      {"no status", Script{.body = R"({"ok":true})"}},
      {"a member of another type", Script{.body = R"({"ok":true,"status":{"protectionOn":1,)"
                                                  R"("hasPassword":false}})"}},
      {"no answer", Script{.mode = Script::Mode::kSilent}},
  };
  // Each case gets its own server, since a server plays one script. The 500 ms limit is what ends
  // the silent case, which would otherwise hold up the test. In the case of another type,
  // protectionOn is the number 1, which must not pass for true.
  for (const Case& c : cases) {
    TestHttpServer server(c.script);
    ASSERT_TRUE(server.listening()) << c.name;
    EXPECT_FALSE(AskService("tok", server.port(), 500ms).has_value()) << c.name;
  }
  EXPECT_FALSE(AskService("tok", backend::ClosedPort(), 5s).has_value()) << "nothing listening";
}

}  // namespace
}  // namespace keldrin::cli
