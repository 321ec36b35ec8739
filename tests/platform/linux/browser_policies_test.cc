// The Linux System's registry keys that browsers read: each browser's own policy file below a
// sandbox root, written by the engine's real passes and read back as the registry contract says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/policies.h"
#include "os/system.h"
#include "sites/sites.h"
#include "state/state.h"
#include "tests/platform/linux/linux_sandbox.h"

namespace keldrin::os {
namespace {

using platform::ReadAll;
using platform::SandboxRoot;
using platform::WriteAll;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kChrome = R"(SOFTWARE\Policies\Google\Chrome)";
constexpr std::string_view kFirefox = R"(SOFTWARE\Policies\Mozilla\Firefox)";

class BrowserPolicies : public testing::Test {
 protected:
  std::filesystem::path at(std::string_view relative) const { return root_.dir() / relative; }
  nlohmann::json json(std::string_view relative) const {
    return nlohmann::json::parse(ReadAll(at(relative)));
  }
  RegValue get(std::string_view path, std::string_view name) {
    Result<RegValue> v = sys_->GetValue(path, name);
    EXPECT_TRUE(v.has_value()) << path << "\\" << name << ": " << v.error().message();
    return v.value_or(RegValue{});
  }
  // One engine pass with protection on (or off), on a state kept between passes.
  engine::Report pass(bool on) {
    st_.ProtectionOn = on;
    return engine_.Apply(*sys_, st_);
  }

  SandboxRoot root_;
  std::unique_ptr<System> sys_ = NewSystem();
  engine::Engine engine_;
  state::State st_ = state::New(1700000000000);
};

TEST_F(BrowserPolicies, EachBrowserReadsItsOwnFile) {
  struct Row {
    std::string_view key;
    std::string_view file;
  } rows[] = {
      {R"(SOFTWARE\Policies\Google\Chrome)", "etc/opt/chrome/policies/managed/keldrin.json"},
      {R"(SOFTWARE\Policies\Microsoft\Edge)", "etc/opt/edge/policies/managed/keldrin.json"},
      {R"(SOFTWARE\Policies\BraveSoftware\Brave)", "etc/brave/policies/managed/keldrin.json"},
      {R"(SOFTWARE\Policies\Chromium)", "etc/chromium/policies/managed/keldrin.json"},
      {R"(SOFTWARE\Policies\Vivaldi)", "etc/opt/vivaldi/policies/managed/keldrin.json"},
      {R"(SOFTWARE\Policies\YandexBrowser)",
       "etc/opt/yandex/browser/policies/managed/keldrin.json"},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(
        sys_->SetValue({std::string(row.key), "DnsOverHttpsMode", ValueKind::kString, "off", 0}))
        << row.key;
    EXPECT_EQ(json(row.file), nlohmann::json::parse(R"({"DnsOverHttpsMode": "off"})")) << row.key;
  }
  ASSERT_FALSE(
      sys_->SetValue({std::string(kFirefox), "DisablePrivateBrowsing", ValueKind::kNumber, "", 1}));
  EXPECT_EQ(json("etc/firefox/policies/policies.json"),
            nlohmann::json::parse(R"({"policies": {"DisablePrivateBrowsing": true}})"));
  // The key path compares without regard to case, as the registry's does.
  EXPECT_EQ(get(R"(software\policies\MOZILLA\firefox)", "DisablePrivateBrowsing").Num, 1u);
}

TEST_F(BrowserPolicies, APassWritesWhatTheBrowsersExpectAndRemovalTakesItAllOut) {
  // A package's empty policy folder, there before Keldrin.
  std::filesystem::create_directories(at("etc/chromium/policies/managed"));
  // Umask 077 would keep every browser (they run as the user) out of the files.
  mode_t oldMask = ::umask(077);
  engine::Report r = pass(true);
  ::umask(oldMask);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  EXPECT_EQ(r.PoliciesSet, static_cast<int>(engine::Values().size()));
  EXPECT_TRUE(r.ListsWritten);

  nlohmann::json chrome = json("etc/opt/chrome/policies/managed/keldrin.json");
  EXPECT_EQ(chrome["DnsOverHttpsMode"], "off");
  EXPECT_EQ(chrome["ForceGoogleSafeSearch"], true);
  EXPECT_EQ(chrome["ForceYouTubeRestrict"], 2);
  EXPECT_EQ(chrome["IncognitoModeAvailability"], 1);
  EXPECT_EQ(chrome["BrowserGuestModeEnabled"], false);
  EXPECT_EQ(chrome["URLBlocklist"].size(),
            engine::Entries(sites::Default(), {}, {}).Browser.size());
  // The dictionary policies are JSON in the file, as the browsers read them.
  EXPECT_EQ(chrome["ProxySettings"], nlohmann::json::parse(R"({"ProxyMode": "system"})"));
  EXPECT_EQ(chrome["ExtensionSettings"],
            nlohmann::json::parse(R"({"*": {"blocked_permissions": ["proxy"]}})"));
  EXPECT_EQ(chrome.size(), 8u);
  nlohmann::json edge = json("etc/opt/edge/policies/managed/keldrin.json");
  EXPECT_EQ(edge["InPrivateModeAvailability"], 1);
  EXPECT_EQ(edge["ForceBingSafeSearch"], 2);
  EXPECT_EQ(json("etc/brave/policies/managed/keldrin.json")["TorDisabled"], true);
  nlohmann::json firefox = json("etc/firefox/policies/policies.json");
  EXPECT_EQ(firefox["policies"]["DNSOverHTTPS"],
            nlohmann::json::parse(R"({"Enabled": false, "Locked": true})"));
  EXPECT_EQ(firefox["policies"]["DisablePrivateBrowsing"], true);
  EXPECT_EQ(firefox["policies"]["PrivateBrowsingModeAvailability"], 1);
  EXPECT_EQ(firefox["policies"]["Proxy"],
            nlohmann::json::parse(R"({"Mode": "system", "Locked": true})"));
  EXPECT_EQ(firefox["policies"]["WebsiteFilter"]["Block"][0],
            "*://*." + chrome["URLBlocklist"][0].get<std::string>() + "/*");

  // Readable by everyone, written outside the folder the browser reads, nothing left behind.
  for (const char* dir :
       {"etc/opt/chrome/policies", "etc/opt/chrome/policies/managed", "etc/firefox/policies"}) {
    EXPECT_EQ(std::filesystem::status(at(dir)).permissions(), std::filesystem::perms(0755)) << dir;
  }
  for (const char* file :
       {"etc/opt/chrome/policies/managed/keldrin.json", "etc/firefox/policies/policies.json"}) {
    EXPECT_EQ(std::filesystem::status(at(file)).permissions(), std::filesystem::perms(0644))
        << file;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at(file).parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << file;
  }

  // Read back: the next pass finds everything in place.
  EXPECT_EQ(pass(true), (engine::Report{.Active = true}));

  // A hand edit is repaired like a registry value.
  ordered edited = ordered::parse(ReadAll(at("etc/opt/chrome/policies/managed/keldrin.json")));
  edited["ForceGoogleSafeSearch"] = false;
  edited.erase("URLBlocklist");
  WriteAll(at("etc/opt/chrome/policies/managed/keldrin.json"), edited.dump());
  r = pass(true);
  EXPECT_EQ(r.PoliciesSet, 1);
  EXPECT_TRUE(r.ListsWritten);
  EXPECT_EQ(json("etc/opt/chrome/policies/managed/keldrin.json")["ForceGoogleSafeSearch"], true);

  // Protection off: every file goes, and the folders Keldrin made for them; the one that was
  // there before stays.
  r = pass(false);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  EXPECT_TRUE(r.Restored);
  EXPECT_FALSE(std::filesystem::exists(at("etc/opt")));
  EXPECT_FALSE(std::filesystem::exists(at("etc/firefox")));
  EXPECT_FALSE(std::filesystem::exists(at("etc/brave")));
  EXPECT_TRUE(std::filesystem::is_directory(at("etc/chromium/policies/managed")));
  EXPECT_FALSE(std::filesystem::exists(at("etc/chromium/policies/managed/keldrin.json")));
  EXPECT_EQ(pass(false), engine::Report{});
}

TEST_F(BrowserPolicies, DictionaryPoliciesAreJsonInTheFileAndTextInTheRegistry) {
  const std::string chrome = R"(SOFTWARE\Policies\Google\Chrome)";
  const std::string file = "etc/opt/chrome/policies/managed/keldrin.json";
  // An administrator's own settings, as an object beside the values.
  WriteAll(at(file), R"({"ExtensionSettings": {"abc": {"installation_mode": "blocked"}},
                         "URLAllowlist": ["a.example"]})");
  EXPECT_EQ(get(chrome, "ExtensionSettings"),
            (RegValue{true, ValueKind::kString, R"({"abc":{"installation_mode":"blocked"}})", 0}));
  // Not a key: it holds no values, and the browser's key has no subkeys but the list.
  EXPECT_FALSE(get(chrome + "\\ExtensionSettings", "abc").Existed);

  ASSERT_FALSE(sys_->SetValue(
      {chrome, "ProxySettings", ValueKind::kString, R"({"ProxyMode":"system"})", 0}));
  EXPECT_EQ(json(file)["ProxySettings"], nlohmann::json::parse(R"({"ProxyMode": "system"})"));
  EXPECT_EQ(get(chrome, "ProxySettings").Str, R"({"ProxyMode":"system"})");
  // Text that is no JSON stays text, for the browser to report.
  ASSERT_FALSE(sys_->SetValue({chrome, "ProxySettings", ValueKind::kString, "{", 0}));
  EXPECT_EQ(json(file)["ProxySettings"], "{");

  // Put back and deleted like any value.
  ASSERT_FALSE(sys_->RestoreValue(chrome, "ExtensionSettings", RegValue{}));
  ASSERT_FALSE(sys_->RestoreValue(chrome, "ProxySettings", RegValue{}));
  EXPECT_EQ(json(file), nlohmann::json::parse(R"({"URLAllowlist": ["a.example"]})"));
}

TEST_F(BrowserPolicies, FirefoxFileOfOtherAdministratorsKeepsEverythingNotOurs) {
  // Foreign policies, some beside ours in the same objects, one of ours set the other way, text
  // that is not ASCII, numbers of every shape.
  const std::string original = R"({
  "policies": {
    "DisableTelemetry": true,
    "Homepage": {"URL": "https://intranet.example/", "Locked": false, "StartPage": "homepage"},
    "DNSOverHTTPS": {"Fallback": false, "ProviderURL": "https://doh.example/q"},
    "DisablePrivateBrowsing": false,
    "WebsiteFilter": {"Exceptions": ["https://école.example/*"]},
    "Preferences": {"browser.zoom": {"Value": 1.25, "Status": "default"}, "n": 1e3},
    "Bookmarks": [{"Title": "Intranet", "URL": "https://intranet.example/"}]
  },
  "comment": "managed by the school"
})";
  const std::string file = "etc/firefox/policies/policies.json";
  WriteAll(at(file), original);

  engine::Report r = pass(true);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  ordered merged = ordered::parse(ReadAll(at(file)));
  ordered foreign = ordered::parse(original);
  // Every foreign member is there, unchanged and in its place; ours are added after them.
  for (const auto& [name, value] : foreign["policies"].items()) {
    if (name == "DNSOverHTTPS" || name == "DisablePrivateBrowsing" || name == "WebsiteFilter") {
      continue;
    }
    EXPECT_EQ(merged["policies"][name], value) << name;
  }
  EXPECT_EQ(merged["comment"], foreign["comment"]);
  std::vector<std::string> names;
  for (const auto& [name, value] : merged["policies"].items()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"DisableTelemetry", "Homepage", "DNSOverHTTPS",
                                      "DisablePrivateBrowsing", "WebsiteFilter", "Preferences",
                                      "Bookmarks", "PrivateBrowsingModeAvailability", "Proxy"}));
  EXPECT_EQ(merged["policies"]["DNSOverHTTPS"],
            ordered::parse(R"({"Fallback": false, "ProviderURL": "https://doh.example/q",
                               "Enabled": false, "Locked": true})"));
  EXPECT_EQ(merged["policies"]["DisablePrivateBrowsing"], true);
  EXPECT_EQ(merged["policies"]["WebsiteFilter"]["Exceptions"],
            foreign["policies"]["WebsiteFilter"]["Exceptions"]);
  EXPECT_FALSE(merged["policies"]["WebsiteFilter"]["Block"].empty());

  // Removal puts back the administrator's value and takes ours out: the file is as it was, in
  // meaning and in the order of its members.
  r = pass(false);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  EXPECT_EQ(ordered::parse(ReadAll(at(file))), foreign);
}

TEST_F(BrowserPolicies, FirefoxStartsFromItsDistributionPoliciesAndReturnsToThem) {
  // Firefox reads its installation's file only while the system one is missing: a system file
  // made from nothing would take those policies away.
  const std::string dist = "usr/lib/firefox-esr/distribution/policies.json";
  WriteAll(at(dist),
           R"({"policies": {"DisableAppUpdate": true, "DisablePrivateBrowsing": false}})");
  EXPECT_EQ(get(kFirefox, "DisablePrivateBrowsing"), (RegValue{true, ValueKind::kNumber, "", 0}));

  engine::Report r = pass(true);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  nlohmann::json system = json("etc/firefox/policies/policies.json");
  EXPECT_EQ(system["policies"]["DisableAppUpdate"], true);
  EXPECT_EQ(system["policies"]["DisablePrivateBrowsing"], true);

  r = pass(false);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
  EXPECT_FALSE(std::filesystem::exists(at("etc/firefox/policies/policies.json")));
  EXPECT_EQ(json(dist)["policies"]["DisablePrivateBrowsing"], false);
}

TEST_F(BrowserPolicies, KeysValuesAndListsFollowTheRegistryContract) {
  const std::string block = std::string(kFirefox) + R"(\WebsiteFilter\Block)";
  std::vector<std::string> items = {"*://*.a.com/*", "*://*.b.com/*"};
  ASSERT_FALSE(sys_->SetList(block, items));
  EXPECT_EQ(get(block, "2"), (RegValue{true, ValueKind::kString, "*://*.b.com/*", 0}));
  EXPECT_FALSE(get(block, "3").Existed);
  EXPECT_FALSE(get(block, "02").Existed);
  // A key with a subkey cannot go; its subkey can, and takes its emptied parent with it.
  const std::string filter = std::string(kFirefox) + R"(\WebsiteFilter)";
  EXPECT_EQ(sys_->DeleteKey(filter).message(),
            at("etc/firefox/policies/policies.json").native() + ": key has subkeys");
  ASSERT_FALSE(sys_->DeleteKey(block));
  EXPECT_FALSE(get(block, "1").Existed);
  EXPECT_FALSE(std::filesystem::exists(at("etc/firefox/policies/policies.json")));

  // Names compare with case, as the browsers read them.
  ASSERT_FALSE(
      sys_->SetValue({std::string(kChrome), "DnsOverHttpsMode", ValueKind::kString, "off", 0}));
  EXPECT_FALSE(get(kChrome, "dnsoverhttpsmode").Existed);
  // What the registry would hold as other types reads as the other kind.
  WriteAll(at("etc/opt/chrome/policies/managed/keldrin.json"),
           R"({"A": -1, "B": 1.5, "C": null, "D": 4294967296, "E": {"x": 1}, "F": "t"})");
  for (const char* name : {"A", "B", "C", "D"}) {
    EXPECT_EQ(get(kChrome, name), (RegValue{true, ValueKind::kOther, "", 0})) << name;
  }
  EXPECT_FALSE(get(kChrome, "E").Existed);  // a subkey, not a value
  EXPECT_EQ(get(std::string(kChrome) + R"(\E)", "x").Num, 1u);
  EXPECT_EQ(get(kChrome, "F").Str, "t");
  // A value where a key is wanted is refused, and the file stays; a key is replaced by a list.
  EXPECT_TRUE(sys_->SetValue({std::string(kChrome) + R"(\F)", "V", ValueKind::kNumber, "", 1}));
  EXPECT_EQ(json("etc/opt/chrome/policies/managed/keldrin.json")["F"], "t");
  ASSERT_FALSE(sys_->SetList(std::string(kChrome) + R"(\E)", items));
  EXPECT_EQ(json("etc/opt/chrome/policies/managed/keldrin.json")["E"], items);
}

TEST_F(BrowserPolicies, BrokenFilesAreErrorsAndAreKept) {
  const std::string file = "etc/firefox/policies/policies.json";
  const std::string cases[] = {
      "", "{not json", "[]", R"({"policies": []})", std::string((16 << 20) + 1, ' '),
  };
  for (const std::string& content : cases) {
    WriteAll(at(file), content);
    const std::string what = content.substr(0, 20);
    EXPECT_FALSE(sys_->GetValue(kFirefox, "DisablePrivateBrowsing").has_value()) << what;
    EXPECT_TRUE(sys_->SetValue(
        {std::string(kFirefox), "DisablePrivateBrowsing", ValueKind::kNumber, "", 1}))
        << what;
    std::vector<std::string> none;
    EXPECT_TRUE(sys_->SetList(std::string(kFirefox) + R"(\WebsiteFilter\Block)", none)) << what;
    EXPECT_TRUE(sys_->RestoreValue(kFirefox, "DisablePrivateBrowsing", {})) << what;
    EXPECT_EQ(ReadAll(at(file)), content) << what;
  }
  Result<RegValue> big = sys_->GetValue(kFirefox, "X");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "read " + at(file).native() + ": larger than 16 MiB");
  WriteAll(at(file), "[]");
  EXPECT_EQ(sys_->GetValue(kFirefox, "X").error().message(),
            at(file).native() + ": not a policy file: not a JSON object");
}

TEST_F(BrowserPolicies, TheOldSingleRegistryFileIsMovedOnce) {
  WriteAll(at("etc/keldrin/registry.json"), R"({
    "SOFTWARE\\Policies\\Google\\Chrome": {
      "DnsOverHttpsMode": {"type": "sz", "value": "off"},
      "ForceGoogleSafeSearch": {"type": "dword", "value": 1}},
    "SOFTWARE\\Policies\\Google\\Chrome\\URLBlocklist": {
      "1": {"type": "sz", "value": "a.com"}, "2": {"type": "sz", "value": "b.com"}},
    "SOFTWARE\\Policies\\Mozilla\\Firefox": {
      "DisablePrivateBrowsing": {"type": "dword", "value": 1}},
    "SOFTWARE\\Policies\\Yandex\\YandexBrowser": {
      "DnsOverHttpsMode": {"type": "sz", "value": "off"},
      "Odd": {"type": "binary", "value": "00"}}})");
  // Another administrator's value in Firefox's shared file stays as it is.
  WriteAll(at("etc/firefox/policies/policies.json"),
           R"({"policies": {"DisablePrivateBrowsing": false}})");

  EXPECT_EQ(get(kChrome, "ForceGoogleSafeSearch").Num, 1u);
  EXPECT_FALSE(std::filesystem::exists(at("etc/keldrin")));
  EXPECT_EQ(json("etc/opt/chrome/policies/managed/keldrin.json"),
            nlohmann::json::parse(R"({"DnsOverHttpsMode": "off", "ForceGoogleSafeSearch": true,
                                      "URLBlocklist": ["a.com", "b.com"]})"));
  EXPECT_EQ(json("etc/firefox/policies/policies.json"),
            nlohmann::json::parse(R"({"policies": {"DisablePrivateBrowsing": false}})"));
  // A key no browser reads goes to the store of such keys.
  EXPECT_EQ(get(R"(SOFTWARE\Policies\Yandex\YandexBrowser)", "DnsOverHttpsMode").Str, "off");
  EXPECT_TRUE(std::filesystem::exists(at("var/lib/keldrin/unmapped-registry.json")));

  // An old file that cannot be read stops every registry operation, and stays. (Looked for when
  // the program starts: a new System.)
  WriteAll(at("etc/keldrin/registry.json"), "{broken");
  sys_ = NewSystem();
  Result<RegValue> v = sys_->GetValue(kChrome, "DnsOverHttpsMode");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().message().starts_with("convert ")) << v.error().message();
  EXPECT_TRUE(sys_->SetValue({std::string(kChrome), "X", ValueKind::kNumber, "", 1}));
  EXPECT_EQ(ReadAll(at("etc/keldrin/registry.json")), "{broken");
}

}  // namespace
}  // namespace keldrin::os
