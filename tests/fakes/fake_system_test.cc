/*
 * Runs the shared contract suite on the in-memory fake through a small harness, then checks its
 * forced failures and call records directly.
 */
#include "tests/fakes/fake_system.h"

#include "tests/os/system_contract.h"

namespace keldrin::os {
namespace {

struct FakeHarness {
  System& sys() { return fake; }
  FakeSystem fake;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, SystemContract, FakeHarness);

// What the contract cannot see: the fake's own set-up, failures and records.
TEST(FakeSystem, FailuresAndRecords) {
  FakeSystem f;
  f.Fail("SetList:K\\A", "denied");
  std::vector<std::string> items = {"x"};
  EXPECT_EQ(f.SetList("K\\A", items), Error("denied"));
  // An Error tests true when it holds a failure, so this call succeeded: the failure was set for
  // K\A alone.
  EXPECT_FALSE(f.SetList("K\\B", items));
  f.Fail("ReadHosts", "locked");
  EXPECT_EQ(f.ReadHosts().error(), Error("locked"));
  f.ClearFailures();
  EXPECT_TRUE(f.ReadHosts().has_value());

  f.PutValue("K", "Bin", {.Kind = ValueKind::kOther});
  EXPECT_EQ(f.GetValue("K", "bin").value(), (RegValue{true, ValueKind::kOther, "", 0}));

  f.SetProcesses({{10, "steam.exe", ""}, {11, "a.exe", ""}});
  EXPECT_FALSE(f.Kill(10));
  EXPECT_TRUE(f.Kill(10));
  // The failed second kill leaves no record.
  EXPECT_EQ(f.counts().kills, std::vector<uint32_t>{10});
  // The denied call counts too: K\A and K\B make 2.
  EXPECT_EQ(f.counts().setLists, 2);
}

}  // namespace
}  // namespace keldrin::os
