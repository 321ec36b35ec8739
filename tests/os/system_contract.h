// What the engine relies on from any System, as one typed suite. Each implementation supplies a
// harness type with a default constructor that prepares a clean machine (or a clean sandbox of
// one), a destructor that tidies it, and `System& sys()`; then instantiates the suite:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Fake, SystemContract, FakeHarness);
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/system.h"

namespace keldrin::os {

template <typename Harness>
class SystemContract : public testing::Test {
 protected:
  System& sys() { return harness_.sys(); }

  // A key of our own, so that a real registry keeps nothing of the tests but this key.
  static constexpr std::string_view kKey = "SOFTWARE\\KeldrinContractTest\\Values";
  static constexpr std::string_view kParent = "SOFTWARE\\KeldrinContractTest";

  RegValue get(std::string_view path, std::string_view name) {
    Result<RegValue> v = sys().GetValue(path, name);
    EXPECT_TRUE(v.has_value()) << path << "\\" << name << ": " << v.error().message();
    return v.value_or(RegValue{});
  }

  // What WriteHosts did; nullopt, and a failure, when it failed.
  std::optional<HostsWrite> writeHosts(std::string_view text, std::string_view expected) {
    Result<HostsWrite> r = sys().WriteHosts(text, expected);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::optional<HostsWrite>(*r) : std::nullopt;
  }

  Harness harness_;
};

TYPED_TEST_SUITE_P(SystemContract);

TYPED_TEST_P(SystemContract, HostsFile) {
  // A missing file reads as empty, not as an error.
  Result<std::string> missing = this->sys().ReadHosts();
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_EQ(*missing, "");

  // Byte for byte: CR LF, lone LF, lone CR, NUL, non-ASCII.
  const std::string text("127.0.0.1 a\r\nb\n\rc\0d \xC3\xA9\r\n", 22);
  EXPECT_EQ(this->writeHosts(text, ""), HostsWrite::kWritten);
  EXPECT_EQ(this->sys().ReadHosts().value_or("?"), text);
  EXPECT_EQ(this->writeHosts("short", text), HostsWrite::kWritten);
  EXPECT_EQ(this->sys().ReadHosts().value_or("?"), "short");

  // Changed since the caller read it: left alone.
  EXPECT_EQ(this->writeHosts("lost", text), HostsWrite::kChanged);
  EXPECT_EQ(this->writeHosts("lost", "shorter"), HostsWrite::kChanged);
  EXPECT_EQ(this->sys().ReadHosts().value_or("?"), "short");

  // Only appended to since: written, with what was appended kept at the end.
  EXPECT_EQ(this->writeHosts("new\r\n", ""), HostsWrite::kWritten);
  EXPECT_EQ(this->sys().ReadHosts().value_or("?"), "new\r\nshort");
}

TYPED_TEST_P(SystemContract, ValuesReadBackWithTheirKind) {
  // Missing key, then missing value in an existing key: no error, not existed.
  EXPECT_FALSE(this->get(this->kKey, "Mode").Existed);
  ASSERT_FALSE(
      this->sys().SetValue({std::string(this->kKey), "Mode", ValueKind::kString, "off", 0}));
  EXPECT_FALSE(this->get(this->kKey, "Other").Existed);

  RegValue text = this->get(this->kKey, "Mode");
  EXPECT_EQ(text, (RegValue{true, ValueKind::kString, "off", 0}));

  // Rewriting a value with another kind replaces it; value names ignore case.
  ASSERT_FALSE(
      this->sys().SetValue({std::string(this->kKey), "mode", ValueKind::kNumber, "", 4000000000}));
  EXPECT_EQ(this->get(this->kKey, "MODE"), (RegValue{true, ValueKind::kNumber, "", 4000000000}));
}

TYPED_TEST_P(SystemContract, SetListReplacesTheWholeKey) {
  const std::string path = std::string(this->kParent) + "\\URLBlocklist";
  ASSERT_FALSE(this->sys().SetValue({path, "Stray", ValueKind::kNumber, "", 1}));
  std::vector<std::string> five = {"a.com", "b.com", "c.com", "d.com", "e.com"};
  ASSERT_FALSE(this->sys().SetList(path, five));
  EXPECT_FALSE(this->get(path, "Stray").Existed);
  EXPECT_EQ(this->get(path, "5").Str, "e.com");

  std::vector<std::string> two = {"x.com", "y.com"};
  ASSERT_FALSE(this->sys().SetList(path, two));
  EXPECT_EQ(this->get(path, "1"), (RegValue{true, ValueKind::kString, "x.com", 0}));
  EXPECT_EQ(this->get(path, "2").Str, "y.com");
  EXPECT_FALSE(this->get(path, "3").Existed);
  EXPECT_FALSE(this->get(path, "5").Existed);
  EXPECT_FALSE(this->sys().DeleteKey(path));
}

TYPED_TEST_P(SystemContract, DeleteKey) {
  // Missing: success.
  EXPECT_FALSE(this->sys().DeleteKey(std::string(this->kParent) + "\\Missing"));

  // A key with subkeys stays; once they are gone it can be deleted with its values.
  ASSERT_FALSE(this->sys().SetValue({std::string(this->kKey), "V", ValueKind::kNumber, "", 7}));
  ASSERT_FALSE(this->sys().SetValue({std::string(this->kParent), "P", ValueKind::kNumber, "", 8}));
  EXPECT_TRUE(this->sys().DeleteKey(this->kParent));
  EXPECT_TRUE(this->get(this->kParent, "P").Existed);
  EXPECT_FALSE(this->sys().DeleteKey(this->kKey));
  EXPECT_FALSE(this->get(this->kKey, "V").Existed);
  EXPECT_FALSE(this->sys().DeleteKey(this->kParent));
  EXPECT_FALSE(this->get(this->kParent, "P").Existed);
}

TYPED_TEST_P(SystemContract, RestoreValue) {
  const std::string key(this->kKey);
  struct Case {
    const char* name;
    RegValue saved;
    RegValue after;  // what GetValue reads afterwards
  } cases[] = {
      {"Text", {true, ValueKind::kString, "1", 0}, {true, ValueKind::kString, "1", 0}},
      {"Number", {true, ValueKind::kNumber, "", 2}, {true, ValueKind::kNumber, "", 2}},
      {"Absent", {false, ValueKind::kString, "", 0}, {}},
      {"Other", {true, ValueKind::kOther, "", 0}, {}},
  };
  for (const Case& c : cases) {
    // Over a value of another kind, and over nothing at all.
    ASSERT_FALSE(this->sys().SetValue({key, c.name, ValueKind::kNumber, "", 99}));
    EXPECT_FALSE(this->sys().RestoreValue(key, c.name, c.saved)) << c.name;
    EXPECT_EQ(this->get(key, c.name), c.after) << c.name;
    EXPECT_FALSE(this->sys().RestoreValue(key, c.name, c.saved)) << c.name << " again";
    EXPECT_EQ(this->get(key, c.name), c.after) << c.name << " again";
  }
  // A missing key: nothing to delete is success.
  EXPECT_FALSE(this->sys().RestoreValue(std::string(this->kParent) + "\\Nowhere", "V", {}));
  EXPECT_FALSE(this->sys().DeleteKey(this->kKey));
  EXPECT_FALSE(this->sys().DeleteKey(this->kParent));
}

TYPED_TEST_P(SystemContract, ResolverAndProcesses) {
  // Loopback answers are left out; a name that cannot exist resolves to nothing.
  EXPECT_TRUE(this->sys().Resolve("localhost").empty());
  EXPECT_TRUE(this->sys().Resolve("no-such-host.invalid").empty());
  this->sys().FlushDNS();

  EXPECT_TRUE(this->sys().Processes().has_value());
  // No process has this id: killing it is an error, not a crash, and so is looking into it.
  EXPECT_TRUE(this->sys().Kill(0x7ffffff0u));
  EXPECT_FALSE(this->sys().ReadProcessFile(0x7ffffff0u, "manifest.json", 1024).has_value());
}

REGISTER_TYPED_TEST_SUITE_P(SystemContract, HostsFile, ValuesReadBackWithTheirKind,
                            SetListReplacesTheWholeKey, DeleteKey, RestoreValue,
                            ResolverAndProcesses);

}  // namespace keldrin::os
