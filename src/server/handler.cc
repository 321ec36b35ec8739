#include "server/handler.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/constant_time.h"
#include "base/json_markup.h"
#include "server/page.h"
#include "server/query.h"
#include "sites/site_tables.h"
#include "sites/sites.h"
#include "state/state.h"

namespace keldrin::server {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The system the page names in its footer.
#ifdef _WIN32
constexpr std::string_view kPlatform = "Windows";
#else
constexpr std::string_view kPlatform = "Linux";
#endif

constexpr std::string_view kForbidden = "forbidden";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kApiPrefix = "/api/";
// The page loads its style and script from this server and talks only to it. No inline style or
// script runs: markup that ever slipped into the page (a site name shown unescaped, say) could
// neither run code nor send anything elsewhere.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The envelopes that carry no status.
constexpr std::string_view kReopen = R"({"error":"reopen","ok":false})";
constexpr std::string_view kMethod = R"({"error":"method","ok":false})";
constexpr std::string_view kBadRequest = R"({"error":"bad_request","ok":false})";

// What an action route takes from the request body; every field empty unless the body sets it.
struct Body {
  std::string Password;
  std::string Old;
  std::string New;
  std::string Site;
};

struct Field {
  std::string_view key;
  std::string Body::*member;
};
constexpr std::array<Field, 4> kFields = {{
    {"password", &Body::Password},
    {"old", &Body::Old},
    {"new", &Body::New},
    {"site", &Body::Site},
}};

// Reads the first JSON value of a body into a Body as events arrive, without building a
// document: the value must be an object; its members that name a field must be strings or null
// (null leaves the field as it is); other members may hold anything. A member whose key matches
// a field exactly wins over one that matches only without regard to letter case.
class BodyReader final : public nlohmann::json_sax<Json> {
 public:
  explicit BodyReader(Body& body) : body_(body) {}

  bool null() override { return scalar(nullptr, true); }
  bool boolean(bool) override { return scalar(nullptr, false); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, false); }
  bool string(string_t& s) override { return scalar(&s, false); }
  bool binary(binary_t&) override { return scalar(nullptr, false); }

  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = kNone;
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (k == kFields[i].key) {
        field_ = i;
        exactKey_ = true;
        return true;
      }
      if (EqualIgnoringAsciiCase(k, kFields[i].key)) {
        field_ = i;
        exactKey_ = false;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr size_t kNone = kFields.size();

  // A value that is a member of the top-level object names a field when field_ is set.
  bool memberOfTop() const { return depth_ == 1 && field_ != kNone; }

  bool scalar(std::string* text, bool isNull) {
    if (depth_ == 0) return false;  // the value is not an object
    if (!memberOfTop() || isNull) return true;
    if (text == nullptr) return false;  // a number or boolean in a text field
    if (exactKey_ || !exactSet_[field_]) body_.*kFields[field_].member = std::move(*text);
    if (exactKey_) exactSet_[field_] = true;
    return true;
  }

  bool open() {
    if (memberOfTop()) return false;  // an object or array in a text field
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Body& body_;
  int depth_ = 0;  // of objects and arrays around the current event
  size_t field_ = kNone;
  bool exactKey_ = false;
  std::array<bool, kFields.size()> exactSet_{};
};

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Decodes the first JSON value of the body; false when it is malformed, not an object, has a
// field of the wrong type, or does not end within the body given. An empty or blank body is an
// empty Body. Whatever follows the first value is ignored.
bool decodeBody(std::string_view text, Body& out) {
  if (isBlank(text)) return true;
  BodyReader reader(out);
  try {
    return Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                           /*strict=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

// An empty secret (the random source failed at start) matches nothing.
bool tokenMatches(std::string_view got, std::string_view want) {
  return !want.empty() && EqualConstantTime(got, want);
}

// What the start found in the state file; null when it was simply read.
OrderedJson stateFileJson(const std::optional<app::StateFileNote>& note) {
  if (!note) return nullptr;
  OrderedJson j = OrderedJson::object();
  j["file"] = note->Missing ? "missing" : "unreadable";
  j["error"] = note->Error;
  j["loaded"] = note->Fresh ? "fresh" : "backup";
  j["backupError"] = note->BackupError;
  j["keptAs"] = note->KeptAs;
  return j;
}

OrderedJson statusJson(const app::Status& s) {
  OrderedJson j = OrderedJson::object();
  j["version"] = s.Version;
  j["active"] = s.Active;
  j["protectionOn"] = s.ProtectionOn;
  j["hasPassword"] = s.HasPassword;
  j["waiting"] = s.Waiting;
  j["waitMinutes"] = s.WaitMinutes;
  j["waitDone"] = s.WaitDone;
  j["customSites"] = OrderedJson::array();
  for (const std::string& site : state::Sites(s.CustomSites)) j["customSites"].push_back(site);
  j["blockedCount"] = s.BlockedCount;
  j["appsBlocked"] = s.AppsBlocked;
  j["passwordWait"] = s.PasswordWaitSeconds;
  j["remoteLeftOut"] = s.RemoteLeftOut;
  OrderedJson health = OrderedJson::object();
  health["lastPass"] = s.Health.LastPass;
  health["errors"] = s.Health.Errors;
  health["messages"] = s.Health.Messages;
  health["unsaved"] = s.Health.Unsaved;
  health["stateFile"] = stateFileJson(s.Health.StateFile);
  j["health"] = std::move(health);
  j["browserListLeftOut"] = s.BrowserListLeftOut;
  j["waitEnds"] = s.WaitEnds;
  j["platform"] = kPlatform;
  j["eventCount"] = s.EventCount;
  j["waitTimeChecked"] = s.WaitTimeChecked;
  j["sandbox"] = s.Sandbox;
  return j;
}

// What the page needs to explain why a site was refused beyond its code: the never-block entry
// and why it stays reachable, or the built-in category that blocks the site already. Null for
// the other outcomes.
OrderedJson aboutRefusal(const Error& err, std::string_view site) {
  if (err.Is(ErrorCode::kNeverBlocked)) {
    sites::Checked c = sites::Check(site);
    return {{"keeps", c.neverBlock}, {"reason", c.why}};
  }
  if (err.Is(ErrorCode::kBuiltIn)) {
    sites::BuiltIn b = sites::BuiltInFor(sites::Check(site).site);
    return {{"category", b.category}, {"site", b.site}};
  }
  return nullptr;
}

// {"about": ..., "error": ..., "ok": ..., "passErrors": ..., "status": ...}, the keys in that
// order. "passErrors" tells, after an action that runs a pass, that the pass could not do
// everything: the change is made, but not (all of it) in force.
std::string envelope(const Error& err, const app::Status& status, bool passed,
                     OrderedJson about = nullptr) {
  OrderedJson j = OrderedJson::object();
  if (!about.is_null()) j["about"] = std::move(about);
  if (err) j["error"] = err.message();
  j["ok"] = !err;
  if (passed && status.Health.Errors > 0) j["passErrors"] = status.Health.Messages;
  j["status"] = statusJson(status);
  // An error text from the operating system might not be valid UTF-8: replace, never throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

OrderedJson verdictJson(const app::Verdict& v) {
  OrderedJson j = {{"name", v.name}, {"why", v.why}};
  if (!v.category.empty()) j["category"] = v.category;
  if (!v.site.empty()) j["site"] = v.site;
  if (!v.keeps.empty()) j["keeps"] = v.keeps;
  if (!v.reason.empty()) j["reason"] = v.reason;
  return j;
}

// What is blocked: the built-in categories with their sites, the user's sites, the remote list's
// size and date, and, for "?check=<name>", whether and why that name is blocked; and what
// happened lately, newest first.
OrderedJson overviewJson(app::App& app, const Request& req) {
  OrderedJson builtIn = OrderedJson::array();
  for (const sites::Category& category : sites::kCategories) {
    builtIn.push_back({{"category", category.name}, {"sites", category.sites}});
  }
  app::Lists lists = app.Lists();
  OrderedJson j = {
      {"builtIn", std::move(builtIn)},
      {"custom", state::Sites(lists.Custom)},
      {"hostsOnly", lists.HostsOnly},
      {"remote",
       {{"count", state::Sites(lists.Remote).size()}, {"fetchedAt", lists.RemoteFetchedAt}}}};
  OrderedJson events = OrderedJson::array();
  for (const app::Event& e : app.Events()) {
    events.push_back({{"at", e.At}, {"kind", e.Kind}, {"detail", e.Detail}});
  }
  j["events"] = std::move(events);
  if (std::optional<std::string> name = QueryValue(req.target, "check")) {
    j["check"] = verdictJson(app.Explain(*name));
  }
  return j;
}

using Action = Error (*)(app::App&, const Body&);
using View = OrderedJson (*)(app::App&, const Request&);

struct Route {
  std::string_view path;
  Action action;        // null for the read-only routes
  bool passes = false;  // the action runs a pass before it answers
  View view = nullptr;  // a read-only route's answer, sent beside "ok" in place of the status
};

const std::array<Route, 13> kRoutes = {{
    {"/api/status", nullptr},
    {"/api/overview", nullptr, false, overviewJson},
    {"/api/protection/on", [](app::App& a, const Body&) { return a.TurnOn(); }, true},
    {"/api/protection/off", [](app::App& a, const Body& b) { return a.TurnOff(b.Password); }, true},
    {"/api/wait/start", [](app::App& a, const Body&) { return a.StartWait(); }},
    {"/api/wait/cancel", [](app::App& a, const Body&) { return a.CancelWait(); }},
    {"/api/password/set", [](app::App& a, const Body& b) { return a.SetPassword(b.Old, b.New); }},
    {"/api/password/remove",
     [](app::App& a, const Body& b) { return a.RemovePassword(b.Password); }},
    {"/api/sites/add", [](app::App& a, const Body& b) { return a.AddSite(b.Site); }, true},
    {"/api/sites/remove",
     [](app::App& a, const Body& b) { return a.RemoveSite(b.Site, b.Password); }, true},
    {"/api/apps/allow", [](app::App& a, const Body& b) { return a.AllowApps(b.Password); }},
    {"/api/apps/block", [](app::App& a, const Body&) { return a.BlockApps(); }},
    // Told by `keldrin uninstall` when the guard refused it: an event for the page.
    {"/api/uninstall/refused",
     [](app::App& a, const Body&) {
       a.NoteUninstallRefused();
       return Error();
     }},
}};

class Handler {
 public:
  Handler(app::App& app, std::string token, uint16_t port)
      : app_(app),
        token_(std::move(token)),
        hosts_{"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)},
        files_{{
            {"/", "text/html; charset=utf-8", pageFor(kPlatform)},
            {"/page.css", "text/css; charset=utf-8", std::string(PageCSS())},
            {"/page.js", "text/javascript; charset=utf-8", std::string(PageJS())},
        }} {}

  Response operator()(const Request& req) const {
    // Only a request addressed to this machine by the name and port the page uses gets in: a
    // page of another site that has made its name resolve to 127.0.0.1 still sends its own
    // name.
    if (req.host != hosts_[0] && req.host != hosts_[1]) return plainText(403, kForbidden);
    std::string path = req.Path();
    if (path.starts_with(kApiPrefix)) {
      // Two origins are no origin: judging the first would let a second, foreign one through
      // wherever something between the browser and here reads the last.
      std::string_view origin = req.Header("Origin");
      if (req.HeaderCount("Origin") > 1 ||
          (!origin.empty() && (!origin.starts_with("http://") || origin.substr(7) != req.host))) {
        return plainText(403, kForbidden);
      }
      if (!tokenMatches(req.Header(kTokenHeader), token_)) {
        return writeJSON(401, std::string(kReopen));
      }
    }
    for (const Route& route : kRoutes) {
      if (path == route.path) return serveRoute(route, req);
    }
    return page(path);
  }

 private:
  Response serveRoute(const Route& route, const Request& req) const {
    Body body;
    if (req.method == "POST") {
      // Only the first kMaxBody bytes count. A value that ends within them is read like any
      // other (what follows it is ignored either way); one that does not is refused. A longer
      // body whose start is blank is refused too: whatever follows was never looked at.
      std::string_view text = std::string_view(req.body).substr(0, kMaxBody);
      const bool longer = req.bodyCut || req.body.size() > kMaxBody;
      if ((longer && isBlank(text)) || !decodeBody(text, body)) {
        return writeJSON(400, std::string(kBadRequest));
      }
    } else if (route.action != nullptr) {
      return writeJSON(405, std::string(kMethod));
    }
    if (route.view != nullptr) {
      OrderedJson j = route.view(app_, req);
      j["ok"] = true;
      return writeJSON(200, j.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    Error err = route.action != nullptr ? route.action(app_, body) : Error();
    OrderedJson about = route.path == "/api/sites/add" ? aboutRefusal(err, body.Site) : nullptr;
    // Taken after the action, so the reply shows what is in force now.
    return writeJSON(200, envelope(err, app_.Status(), route.passes && !err, std::move(about)));
  }

  // The page and the files it loads, all without the token: the page takes it from its address.
  Response page(std::string_view path) const {
    for (const PageFile& file : files_) {
      if (path != file.path) continue;
      Response r;
      r.status = 200;
      r.headers = {
          {"Content-Type", std::string(file.contentType)},
          {"Cache-Control", "no-store"},
          {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
          {"X-Frame-Options", "DENY"},
      };
      r.body = file.body;
      return r;
    }
    return plainText(404, kNotFound);
  }

  // The page names its system on its root element, so that it can tell how to open it again
  // and how to start Keldrin before it may ask the service anything.
  static std::string pageFor(std::string_view platform) {
    constexpr std::string_view kMark = R"(data-platform="Windows")";
    std::string page(PageHTML());
    if (size_t at = page.find(kMark); at != std::string::npos) {
      page.replace(at, kMark.size(), R"(data-platform=")" + std::string(platform) + "\"");
    }
    return page;
  }

  struct PageFile {
    std::string_view path;
    std::string_view contentType;
    std::string body;
  };

  app::App& app_;
  const std::string token_;
  const std::array<std::string, 2> hosts_;
  const std::array<PageFile, 3> files_;
};

}  // namespace

Server::Handler NewHandler(app::App& app, std::string token, uint16_t port) {
  auto handler = std::make_shared<const Handler>(app, std::move(token), port);
  return [handler](const Request& req) { return (*handler)(req); };
}

Response writeJSON(int status, const std::string& compactJson) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = EscapeMarkupInJSON(compactJson);
  r.body += '\n';
  return r;
}

Response plainText(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body += '\n';
  return r;
}

}  // namespace keldrin::server
