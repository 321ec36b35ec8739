// The handler called directly, with a real App over the fake system: routes and their actions,
// the request body, methods, the page and the replies byte for byte. The guard is driven over
// real sockets in http_server_test.cc.
#include "server/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "server/page.h"
#include "sites/sites.h"
#include "state/state.h"
#include "tests/app/app_fixture.h"
#include "tests/server/status_text.h"

namespace keldrin::server {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJsonHeaders = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
const Headers kTextHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}};
constexpr std::string_view kBadRequest = "{\"error\":\"bad_request\",\"ok\":false}\n";
constexpr std::string_view kMethod = "{\"error\":\"method\",\"ok\":false}\n";

class HandlerTest : public app::AppTest {
 protected:
  void SetUp() override { handler_ = NewHandler(open(), std::string(kToken)); }

  Response call(std::string method, std::string target, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = "localhost:47123";
    r.headers = {{"Host", r.host}, {"X-Keldrin-Token", std::string(kToken)}};
    r.body = std::move(body);
    return handler_(r);
  }

  // A POST whose body is handed over as the server does: its first kMaxBody bytes, and whether
  // there was more.
  Response post(std::string target, const std::string& body) {
    Request r;
    r.method = "POST";
    r.target = std::move(target);
    r.host = "localhost:47123";
    r.headers = {{"Host", r.host}, {"X-Keldrin-Token", std::string(kToken)}};
    r.body = body.substr(0, kMaxBody);
    r.bodyCut = body.size() > kMaxBody;
    return handler_(r);
  }

  // The reply every route gives once its method and body were accepted.
  std::string envelope(std::string_view error) {
    std::string status = statusText(app_->Status());
    if (error.empty()) return R"({"ok":true,"status":)" + status + "}\n";
    return R"({"error":")" + std::string(error) + R"(","ok":false,"status":)" + status + "}\n";
  }

  Server::Handler handler_;
};

TEST_F(HandlerTest, EachRouteRunsItsActionAndRepliesWithTheFreshStatus) {
  // In order: each step starts from the state the ones before it left.
  struct Step {
    const char* path;
    const char* body;
    const char* error;  // "" for success
    bool protectionOn;
    bool hasPassword;
    const char* customSites;
    bool appsBlocked;
    bool waiting;
  };
  const Step steps[] = {
      {"/api/status", "", "", true, false, "", true, false},
      {"/api/protection/off", "", "", false, false, "", true, false},
      {"/api/protection/on", "", "", true, false, "", true, false},
      {"/api/wait/start", "", "no_password", true, false, "", true, false},
      {"/api/password/set", R"({"old":"","new":"abc"})", "password_too_short", true, false, "",
       true, false},
      {"/api/password/set", R"({"new":"secret1"})", "", true, true, "", true, false},
      {"/api/protection/off", R"({"password":"wrong1"})", "wrong_password", true, true, "", true,
       false},
      {"/api/protection/off", "", "need_password", true, true, "", true, false},
      {"/api/sites/add", R"({"site":"https://Example.COM/path"})", "", true, true, "example.com",
       true, false},
      {"/api/sites/add", R"({"site":"not a site"})", "bad_site", true, true, "example.com", true,
       false},
      {"/api/sites/remove", R"({"site":"example.com","password":"nope12"})", "need_password", true,
       true, "example.com", true, false},
      {"/api/sites/remove", R"({"site":"youtube.com","password":"secret1"})", "not_custom", true,
       true, "example.com", true, false},
      {"/api/sites/remove", R"({"site":"example.com","password":"secret1"})", "", true, true, "",
       true, false},
      {"/api/apps/allow", R"({"password":"nope12"})", "need_password", true, true, "", true, false},
      {"/api/apps/allow", R"({"password":"secret1"})", "", true, true, "", false, false},
      {"/api/apps/block", "", "", true, true, "", true, false},
      {"/api/wait/start", "", "", true, true, "", true, true},
      {"/api/wait/cancel", "", "", true, true, "", true, false},
      // "old" is the current password and "new" the next one, not the other way round.
      {"/api/password/set", R"({"old":"secret2","new":"secret1"})", "wrong_password", true, true,
       "", true, false},
      {"/api/password/set", R"({"old":"secret1","new":"secret2"})", "", true, true, "", true,
       false},
      {"/api/password/remove", R"({"password":"secret1"})", "wrong_password", true, true, "", true,
       false},
      {"/api/password/remove", R"({"password":"secret2"})", "", true, false, "", true, false},
      {"/api/protection/off", R"({"password":""})", "", false, false, "", true, false},
  };
  for (const Step& step : steps) {
    std::string row = std::string(step.path) + " " + step.body;
    Response r = call("POST", step.path, step.body);
    EXPECT_EQ(r.status, 200) << row;
    EXPECT_EQ(r.headers, kJsonHeaders) << row;
    EXPECT_EQ(r.body, envelope(step.error)) << row;
    app::Status s = app_->Status();
    EXPECT_EQ(s.ProtectionOn, step.protectionOn) << row;
    EXPECT_EQ(s.HasPassword, step.hasPassword) << row;
    std::string sites;
    for (const std::string& site : state::Sites(s.CustomSites)) sites += site;
    EXPECT_EQ(sites, step.customSites) << row;
    EXPECT_EQ(s.AppsBlocked, step.appsBlocked) << row;
    EXPECT_EQ(s.Waiting, step.waiting) << row;
  }
}

TEST_F(HandlerTest, RefusesSitesThatWouldLockTheUserOutOrAreKeptReachable) {
  const struct {
    const char* site;
    const char* error;
    const char* about;  // the reply's "about", "" for none
  } rows[] = {
      {"127.0.0.1", "own_address", ""},
      {"http://localhost:47123/", "own_address", ""},
      {"127.0.0.1:47123", "own_address", ""},
      {"::1", "ip_address", ""},
      {"[::1]", "ip_address", ""},
      {"10.0.0.1", "ip_address", ""},
      {"8.8.8.8", "ip_address", ""},
      {"localhost.localdomain", "local_name", ""},
      {"google.com", "never_block", R"({"keeps":"google.com","reason":"safe_search"})"},
      {"github.com", "never_block", R"({"keeps":"github.com","reason":"code"})"},
      {"youtube.com", "built_in", R"({"category":"social","site":"youtube.com"})"},
      {"https://m.youtube.com/watch", "built_in", R"({"category":"social","site":"youtube.com"})"},
  };
  for (const auto& row : rows) {
    nlohmann::json body = {{"site", row.site}};
    Response r = call("POST", "/api/sites/add", body.dump());
    nlohmann::json reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["ok"], false) << row.site;
    EXPECT_EQ(reply["error"], row.error) << row.site;
    EXPECT_EQ(reply.contains("about") ? reply["about"].dump() : "", row.about) << row.site;
  }
  // Nothing reached the lists the browsers and the hosts file get.
  EXPECT_TRUE(state::Sites(app_->Status().CustomSites).empty());
}

TEST_F(HandlerTest, TellsWhatIsBlockedAndWhy) {
  backend.Reply(std::vector<std::string>{"remote.example", "other.example"});
  clock = app::kT0 + app::kHour;
  ASSERT_FALSE(app_->RefreshSites());
  ASSERT_FALSE(app_->AddSite("news.example"));

  nlohmann::json all = nlohmann::json::parse(call("GET", "/api/overview").body);
  EXPECT_EQ(all["ok"], true);
  EXPECT_FALSE(all.contains("check"));
  std::vector<std::string> categories;
  size_t builtIn = 0;
  for (const auto& c : all["builtIn"]) {
    categories.push_back(c["category"]);
    builtIn += c["sites"].size();
  }
  EXPECT_EQ(categories, (std::vector<std::string>{"social", "video", "games", "adult", "around"}));
  EXPECT_EQ(builtIn, sites::Default().size());
  EXPECT_EQ(all["custom"], nlohmann::json::array({"news.example"}));
  // The browsers' lists had room for it.
  EXPECT_EQ(all["hostsOnly"], nlohmann::json::array());
  EXPECT_EQ(all["remote"]["count"], 2);
  EXPECT_EQ(all["remote"]["fetchedAt"], app::kT0 + app::kHour);

  const struct {
    const char* query;
    const char* check;
  } rows[] = {
      {"m.youtube.com",
       R"({"name":"m.youtube.com","why":"built_in","category":"social","site":"youtube.com"})"},
      {"https%3A%2F%2Fa.news.example%2Fpage",
       R"({"name":"a.news.example","why":"custom","site":"news.example"})"},
      {"remote.example", R"({"name":"remote.example","why":"remote","site":"remote.example"})"},
      // A translation proxy's page of another site: a way around the block.
      {"www-example-com.translate.goog",
       R"({"name":"www-example-com.translate.goog","why":"built_in","category":"around",)"
       R"("site":"translate.goog"})"},
      {"google.com",
       R"({"name":"google.com","why":"never_block","keeps":"google.com","reason":"safe_search"})"},
      {"drive.google.com", R"({"name":"drive.google.com","why":"not_blocked"})"},
      {"10.0.0.1", R"({"name":"10.0.0.1","why":"ip_address"})"},
      {"not+a+site", R"({"name":"not a site","why":"bad_site"})"},
  };
  for (const auto& row : rows) {
    Response r = call("GET", std::string("/api/overview?check=") + row.query);
    EXPECT_EQ(r.status, 200) << row.query;
    EXPECT_EQ(nlohmann::json::parse(r.body)["check"], nlohmann::json::parse(row.check))
        << row.query;
  }
  // Read-only: nothing was added by asking.
  EXPECT_EQ(state::Sites(app_->Status().CustomSites), std::vector<std::string>{"news.example"});
}

TEST_F(HandlerTest, DecodesTheFirstJsonValueOfTheBody) {
  constexpr const char* kBad = nullptr;  // answered 400 "bad_request"
  struct Row {
    std::string body;
    const char* site;  // what AddSite received, "" for nothing; kBad when refused
  };
  const Row rows[] = {
      {R"({"site":"a.example"})", "a.example"},
      {" \r\n\t{\"site\" : \"b.example\"} ", "b.example"},
      // Keys match exactly, else in any letter case; an exact match wins in either order.
      {R"({"Site":"c.example"})", "c.example"},
      {R"({"SITE":"d.example"})", "d.example"},
      {R"({"site":"e.example","Site":"x.example"})", "e.example"},
      {R"({"Site":"x.example","site":"f.example"})", "f.example"},
      {R"({"sitE":"x.example","SIte":"g.example"})", "g.example"},
      // Null leaves the field as it is; unknown keys may hold anything.
      {R"({"site":null})", ""},
      {R"({"site":"h.example","site":null})", "h.example"},
      {R"({"other":[1,{"site":5}],"site":"i.example","password":"p","x":{"y":null}})", "i.example"},
      {R"({"sites":"x.example","sit":"x.example"})", ""},
      {R"({})", ""},
      // A field of another type.
      {R"({"site":5})", kBad},
      {R"({"site":-1.5e3})", kBad},
      {R"({"site":true})", kBad},
      {R"({"site":["x.example"]})", kBad},
      {R"({"site":{}})", kBad},
      {R"({"Site":18446744073709551615})", kBad},
      // A value that is not an object.
      {R"([])", kBad},
      {R"(["x.example"])", kBad},
      {R"("x.example")", kBad},
      {R"(5)", kBad},
      {R"(null)", kBad},
      {R"(true)", kBad},
      // Malformed or unfinished.
      {R"({"site":"x.exa)", kBad},
      {R"({)", kBad},
      {R"({"site":"x.example",})", kBad},
      {R"({"site" "x.example"})", kBad},
      {R"({'site':'x.example'})", kBad},
      {R"({"site":"x.example"\u0000})", kBad},
      {"{\"site\":\"x.\x01"
       "example\"}",
       kBad},
      {R"(})", kBad},
      // Only the first value counts: what follows it is never read.
      {R"({"site":"j.example"} trailing {garbage)", "j.example"},
      {R"({"site":"k.example"}{"site":"x.example"})", "k.example"},
      {R"({"site":"l.example"}])", "l.example"},
      // Empty or blank: an empty body.
      {"", ""},
      {" \r\n\t ", ""},
  };
  for (const Row& row : rows) {
    Response r = call("POST", "/api/sites/add", row.body);
    if (row.site == kBad) {
      EXPECT_EQ(r.status, 400) << row.body;
      EXPECT_EQ(r.headers, kJsonHeaders) << row.body;
      EXPECT_EQ(r.body, kBadRequest) << row.body;
      continue;
    }
    EXPECT_EQ(r.status, 200) << row.body;
    if (std::string_view(row.site).empty()) {
      EXPECT_EQ(r.body, envelope("bad_site")) << row.body;
      continue;
    }
    EXPECT_EQ(r.body, envelope("")) << row.body;
    const std::vector<std::string>& custom = state::Sites(app_->Status().CustomSites);
    EXPECT_TRUE(std::ranges::find(custom, row.site) != custom.end()) << row.body;
  }
  // No refused body reached the action.
  for (const std::string& site : state::Sites(app_->Status().CustomSites)) {
    EXPECT_NE(site, "x.example");
  }
}

TEST_F(HandlerTest, AJsonValueMustEndWithinTheBodyLimit) {
  // {"site":"m.example","pad":"aaa…"} of a given total length.
  auto body = [](size_t total) {
    std::string head = R"({"site":"m.example","pad":")";
    return head + std::string(total - head.size() - 2, 'a') + "\"}";
  };
  ASSERT_EQ(body(kMaxBody).size(), kMaxBody);

  Response fits = call("POST", "/api/sites/add", body(kMaxBody));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, envelope(""));

  // The server passes on only the first kMaxBody bytes; given more, the handler still looks at
  // no more than those.
  Response cut = call("POST", "/api/sites/add", body(kMaxBody).substr(0, kMaxBody - 1));
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, kBadRequest);
  Response longer = call("POST", "/api/sites/add", body(kMaxBody + 1));
  EXPECT_EQ(longer.status, 400);
  EXPECT_EQ(longer.body, kBadRequest);
  Response trailing = call("POST", "/api/sites/add", body(kMaxBody) + std::string(100000, ' '));
  EXPECT_EQ(trailing.status, 200);
}

TEST_F(HandlerTest, AValueThatEndsWithinTheLimitCountsWhateverFollowsIt) {
  // {} and blanks up to a total length: the server keeps only the first kMaxBody bytes.
  auto padded = [](std::string value, size_t total, char pad = ' ') {
    return value + std::string(total - value.size(), pad);
  };
  struct Row {
    std::string body;
    int status;
  };
  const Row rows[] = {
      {padded("{}", 65'000), 200},
      {padded("{}", 65'600), 200},
      {padded("{}", 70'000), 200},
      {padded("{}", 1'000'000), 200},
      {padded("{}", 70'000, 'x'), 200},
      {padded(R"({"site":"n.example"})", 70'000), 200},
      // The value does not end within the limit.
      {padded(R"({"pad":")", 70'000, 'a') + "\"}", 400},
      // Nothing but blanks as far as was read: what came after was never looked at.
      {padded(" ", 70'000) + "{}", 400},
  };
  for (const Row& row : rows) {
    Response r = post("/api/wait/cancel", row.body);
    EXPECT_EQ(r.status, row.status) << row.body.size() << " bytes: " << row.body.substr(0, 20);
    EXPECT_EQ(r.body, row.status == 200 ? envelope("") : std::string(kBadRequest))
        << row.body.size();
  }
}

TEST_F(HandlerTest, AnActionWhosePassFailedSaysSo) {
  sys.Fail("WriteHosts", "Disk full");
  Response r = call("POST", "/api/sites/add", R"({"site":"x.example"})");
  EXPECT_EQ(r.status, 200);
  nlohmann::json reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply["ok"], true);  // the site is on the list, though not yet in force
  EXPECT_EQ(reply["passErrors"], nlohmann::json::array({"write hosts: Disk full"}));
  EXPECT_EQ(reply["status"]["health"]["errors"], 1);
  // Actions without a pass, and the status, carry the record only in the status.
  reply = nlohmann::json::parse(call("POST", "/api/wait/cancel", "{}").body);
  EXPECT_FALSE(reply.contains("passErrors"));
}

// What the start found when the state file could not be read, for the page to say.
TEST_F(HandlerTest, TheHealthTellsWhatTheStartFoundInTheStateFile) {
  std::ofstream(statePath(), std::ios::trunc);  // emptied: the backup is loaded
  handler_ = NewHandler(open(), std::string(kToken));
  std::string text = call("GET", "/api/status").body;
  // After the other members of health, in this order.
  const std::string members = R"("messages":[],"unsaved":"",)"
                              R"("stateFile":{"file":"unreadable","error":"decode state: )";
  EXPECT_NE(text.find(members), std::string::npos) << text;
  nlohmann::json note = nlohmann::json::parse(text)["status"]["health"]["stateFile"];
  EXPECT_EQ(note["loaded"], "backup");
  EXPECT_EQ(note["backupError"], "");
  ASSERT_EQ(note["keptAs"].size(), 1u);
  EXPECT_TRUE(note["keptAs"][0].get<std::string>().starts_with("state.json.unreadable-"));
}

TEST_F(HandlerTest, OnlyPostRunsAnAction) {
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    bool withStatus;  // else the body is `expected`
    std::string_view expected;
  };
  const Row rows[] = {
      {"GET", "/api/protection/off", "", 405, false, kMethod},
      {"PUT", "/api/protection/off", "{}", 405, false, kMethod},
      {"post", "/api/protection/off", "", 405, false, kMethod},
      {"HEAD", "/api/sites/add", R"({"site":"x.example"})", 405, false, kMethod},
      {"GET", "/api/sites/add", "not json", 405, false, kMethod},
      {"OPTIONS", "/api/apps/block", "", 405, false, kMethod},
      // The status route answers every method and decodes a body only for POST.
      {"GET", "/api/status", "not json", 200, true, ""},
      {"DELETE", "/api/status", "", 200, true, ""},
      {"POST", "/api/status", "not json", 400, false, kBadRequest},
      {"POST", "/api/status", R"({"password":"x"})", 200, true, ""},
      {"POST", "/api/status?x=1", "", 200, true, ""},
  };
  for (const Row& row : rows) {
    std::string name = std::string(row.method) + " " + row.path;
    Response r = call(row.method, row.path, row.body);
    EXPECT_EQ(r.status, row.status) << name;
    EXPECT_EQ(r.headers, kJsonHeaders) << name;
    EXPECT_EQ(r.body, row.withStatus ? envelope("") : std::string(row.expected)) << name;
  }
  app::Status s = app_->Status();
  EXPECT_TRUE(s.ProtectionOn);
  EXPECT_TRUE(s.AppsBlocked);
  EXPECT_EQ(s.CustomSites, nullptr);
}

TEST_F(HandlerTest, ServesThePageAndItsFilesOnlyAtTheirPaths) {
  auto headers = [](std::string_view type) {
    return Headers{
        {"Content-Type", std::string(type)},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
    };
  };
  const std::string page = servedPage();
  const std::string css(PageCSS());
  const std::string js(PageJS());
  struct Row {
    const char* method;
    const char* target;
    const std::string* body;  // null: 404
    std::string_view type;
  };
  const std::string_view kHtml = "text/html; charset=utf-8";
  const std::string_view kCss = "text/css; charset=utf-8";
  const std::string_view kJs = "text/javascript; charset=utf-8";
  const Row rows[] = {
      {"GET", "/", &page, kHtml},
      {"POST", "/", &page, kHtml},
      {"GET", "/?x=1", &page, kHtml},
      {"GET", "http://localhost:47123", &page, kHtml},
      {"GET", "/page.css", &css, kCss},
      {"GET", "/page.css?v=2", &css, kCss},
      {"GET", "/page.js", &js, kJs},
      {"GET", "http://127.0.0.1:47123/page.js", &js, kJs},
      {"GET", "/index.html", nullptr, ""},
      {"GET", "/page.html", nullptr, ""},
      {"GET", "/page.css/", nullptr, ""},
      {"GET", "/PAGE.JS", nullptr, ""},
      {"GET", "/api/page.js", nullptr, ""},
      {"GET", "//", nullptr, ""},
      {"GET", "/api", nullptr, ""},
      {"GET", "/api/", nullptr, ""},
      {"GET", "/api/nothing", nullptr, ""},
      {"POST", "/api/status/", nullptr, ""},
      {"POST", "/API/status", nullptr, ""},
      {"POST", "/api/%73tatus", nullptr, ""},
      {"POST", "/api//status", nullptr, ""},
  };
  for (const Row& row : rows) {
    Response r = call(row.method, row.target);
    if (row.body != nullptr) {
      EXPECT_EQ(r.status, 200) << row.target;
      EXPECT_EQ(r.headers, headers(row.type)) << row.target;
      EXPECT_EQ(r.body, *row.body) << row.target;
    } else {
      EXPECT_EQ(r.status, 404) << row.target;
      EXPECT_EQ(r.headers, kTextHeaders) << row.target;
      EXPECT_EQ(r.body, "404 page not found\n") << row.target;
    }
  }
  // The page loads exactly these two, and has no inline style or script for the policy to refuse.
  EXPECT_NE(page.find(R"(<link rel="stylesheet" href="/page.css">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<script src="/page.js"></script>)"), std::string::npos);
  for (std::string_view markup : {"<style", "<script>", " style=", " onclick=", " onload="}) {
    EXPECT_EQ(page.find(markup), std::string::npos) << markup;
  }
}

TEST_F(HandlerTest, AFailedSavePassesTheFileSystemsErrorOn) {
  // A folder where the state file should be: the rename over it fails.
  std::filesystem::remove(statePath());
  std::filesystem::create_directories(statePath() / "blocker");
  Response r = call("POST", "/api/sites/add", R"({"site":"n.example"})");
  EXPECT_EQ(r.status, 200);
  nlohmann::json reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply["ok"], false);
  ASSERT_TRUE(reply["error"].is_string());
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  // The change is not made: the status shows what the file holds, and health why.
  EXPECT_EQ(reply["status"]["customSites"], nlohmann::json::array());
  EXPECT_EQ(reply["status"]["health"]["unsaved"], reply["error"]);
  std::filesystem::remove_all(statePath());
}

TEST(HandlerReplies, JsonEscapesMarkupCharactersAndEndsWithALineFeed) {
  Response r = writeJSON(201, R"({"a":"<b>&amp;</b>","c":1})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers, kJsonHeaders);
  EXPECT_EQ(r.body, R"({"a":"\u003cb\u003e\u0026amp;\u003c/b\u003e","c":1})"
                    "\n");
  // Still the same value once read back.
  EXPECT_EQ(nlohmann::json::parse(r.body)["a"], "<b>&amp;</b>");

  Response t = plainText(403, "forbidden");
  EXPECT_EQ(t.status, 403);
  EXPECT_EQ(t.headers, kTextHeaders);
  EXPECT_EQ(t.body, "forbidden\n");
}

TEST(HandlerRequest, HostPathAndHeaders) {
  struct Row {
    const char* target;
    Headers headers;
    const char* host;
    const char* path;
  };
  const Row rows[] = {
      {"/api/status?x=1", {{"Host", "localhost:47123"}}, "localhost:47123", "/api/status"},
      {"/a#frag", {{"hOsT", "h:1"}}, "h:1", "/a"},
      {"/", {}, "", "/"},
      {"/", {{"Host", ""}}, "", "/"},
      // Two Host headers: no host at all, whatever they say and whatever the target.
      {"/", {{"Host", "localhost:47123"}, {"host", "localhost:47123"}}, "", "/"},
      {"http://localhost:47123/", {{"Host", "a"}, {"Host", "b"}}, "", "/"},
      // The authority of an absolute-form target, not the Host header.
      {"http://evil.example/api/status",
       {{"Host", "localhost:47123"}},
       "evil.example",
       "/api/status"},
      {"http://localhost:47123/api/status?q",
       {{"Host", "evil.example"}},
       "localhost:47123",
       "/api/status"},
      {"HTTPS://u:p@localhost:47123", {}, "localhost:47123", "/"},
      {"http://localhost:47123?x=/y", {}, "localhost:47123", "/"},
      {"http:///api/status", {{"Host", "localhost:47123"}}, "", "/api/status"},
      // Not absolute form: the Host header counts.
      {"/http://evil.example/",
       {{"Host", "localhost:47123"}},
       "localhost:47123",
       "/http://evil.example/"},
      {"*", {{"Host", "localhost:47123"}}, "localhost:47123", "*"},
  };
  for (const Row& row : rows) {
    Request r;
    r.target = row.target;
    r.headers = row.headers;
    EXPECT_EQ(HostValue(r.target, r.headers), row.host) << row.target;
    EXPECT_EQ(r.Path(), row.path) << row.target;
  }

  Request r;
  r.headers = {{"X-Keldrin-Token", "first"}, {"x-keldrin-token", "second"}};
  EXPECT_EQ(r.Header("X-KELDRIN-TOKEN"), "first");
  EXPECT_EQ(r.Header("Origin"), "");

  for (std::string_view good : {"/", "/a?b", "*", "http://h/p", "https://h", "a+b.c-d://h"}) {
    EXPECT_TRUE(ValidTarget(good)) << good;
  }
  for (std::string_view bad : {"", "api/status", "localhost:47123", "://h/p", "1http://h", "**"}) {
    EXPECT_FALSE(ValidTarget(bad)) << bad;
  }
}

}  // namespace
}  // namespace keldrin::server
