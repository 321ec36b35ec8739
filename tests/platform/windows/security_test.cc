// The rights the Windows layer builds for the data folder and the page token, read back as SDDL
// (Wine takes SetNamedSecurityInfoW but keeps no file security descriptors, so what the code
// builds is what can be checked), and the rule for a data folder that is already there.
#include "platform/windows/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldrin::platform::win {
namespace {

TEST(WindowsSecurity, DescriptorsAsBuilt) {
  struct Case {
    const char* name;
    Result<SecurityDescriptor> sd;
    std::string sddl;
  } cases[] = {
      // Owner Administrators; protected (nothing from ProgramData); SYSTEM and Administrators
      // full control, handed on to every file (OI) and folder (CI) inside; nothing for Users.
      {"data folder", DataFolderSecurity(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      // The page token alone: Users may read it.
      {"token file", UsersReadFileSecurity(), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)"},
      // The service while guarded: Administrators may start, query, interrogate (LO) and send
      // user-defined controls (CR), never stop (WP), change (DC), delete (SD) or change the
      // rights (WD, WO); the owner only reads them (OW); interactive users query and start.
      {"service, guarded", ServiceSecurity(true),
       "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWRPLOCRRC;;;BA)(A;;CCLCSWRPRC;;;IU)"
       "(A;;RC;;;OW)"},
      // Lifted: Administrators may stop and delete it again.
      {"service, lifted", ServiceSecurity(false),
       "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
       "(A;;CCLCSWRPRC;;;IU)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.sd.has_value()) << c.name << ": " << c.sd.error().message();
    Result<std::string> sddl = ToSddl(c.sd->get());
    ASSERT_TRUE(sddl.has_value()) << c.name << ": " << sddl.error().message();
    EXPECT_EQ(*sddl, c.sddl) << c.name;
    EXPECT_EQ(SidText(c.sd->Owner()).empty(), c.sddl.rfind("O:", 0) != 0) << c.name;
    EXPECT_NE(c.sd->Dacl(), nullptr) << c.name;
  }
}

TEST(WindowsSecurity, CheckDataFolder) {
  const std::filesystem::path dir = L"C:\\ProgramData\\Keldrin";
  const std::vector<std::string> trusted = {"S-1-5-18", "S-1-5-32-544", "S-1-5-21-1-2-3-1000"};
  const std::string other = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* name;
    FolderFacts facts;
    std::string error;  // empty: accepted
  } cases[] = {
      {"made by the installer", {.directory = true, .owner = "S-1-5-32-544"}, ""},
      {"made by the service", {.directory = true, .owner = "S-1-5-18"}, ""},
      {"made by this administrator", {.directory = true, .owner = "S-1-5-21-1-2-3-1000"}, ""},
      {"made by another user",
       {.directory = true, .owner = other},
       "C:\\ProgramData\\Keldrin was made by another user (" + other +
           "), so what it holds cannot be trusted: delete the folder and install again"},
      {"owner unknown",
       {.directory = true},
       "C:\\ProgramData\\Keldrin was made by another user (owner unknown), so what it holds "
       "cannot be trusted: delete the folder and install again"},
      // A link is refused whoever owns it: the link's owner says nothing of where it points.
      {"a junction",
       {.directory = true, .reparsePoint = true, .owner = "S-1-5-32-544"},
       "C:\\ProgramData\\Keldrin is a link to another place (a junction or symbolic link), which "
       "Keldrin will not write through: delete it and install again"},
      {"a file",
       {.owner = "S-1-5-32-544"},
       "C:\\ProgramData\\Keldrin is a file, not a folder: delete it and install again"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckDataFolder(dir, c.facts, trusted).message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace keldrin::platform::win
