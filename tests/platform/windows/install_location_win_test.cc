// Where the service's executable may be: the location rule on paths, and the rights rule on
// descriptors made here from SDDL (Wine keeps no file rights of its own to read back: it shows the
// prefix's user with full control of everything).
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <string>

#include "platform/windows/install_location.h"
#include "platform/windows/win.h"

namespace keldrin::platform::windows_install {
namespace {

// Checks where an executable may be installed, and who may change it, on inputs made in memory, so
// the verdicts do not depend on this machine's folders or file rights. The location rule gets
// pairs of paths, the rights rule gets security descriptors parsed from SDDL text, and the last
// test feeds both kinds of input to Check and compares its whole message. The parsed descriptors
// are LocalAlloc memory owned by Descriptor, so a raw pointer taken from one is good only while
// that owner is in scope.
struct FreeLocal {
  void operator()(void* p) const { LocalFree(p); }
};
using Descriptor = win::Unique<PSECURITY_DESCRIPTOR, FreeLocal>;

// A parse failure is recorded here but does not end the test: the caller then gets an empty
// Descriptor and has to test for it before reading through it.
Descriptor fromSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &raw, nullptr))
      << win::Narrow(sddl) << ": " << GetLastError();
  return Descriptor(raw);
}

// SDDL has two-letter names for SYSTEM (SY) and Administrators (BA) but none for this account, so
// its full SID is spliced into the strings.
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// What a folder made by an elevated installer in Program Files inherits.
const std::wstring kInstalled =
    std::wstring(L"O:BAG:SYD:AI(A;ID;FA;;;") + kTrustedInstaller + L")(A;CIIOID;GA;;;" +
    kTrustedInstaller +
    L")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)"
    L"(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)"
    L"(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)";

// The accepted rows differ only in case, a trailing backslash or a ".." that resolves back into
// the folder. The refused ones would get past looser rules: a plain prefix test would take
// Keldrin2, and text that is not normalized would hide that Keldrin\..\..\Users\me\Keldrin is
// really C:\Users\me\Keldrin.
TEST(WindowsInstallLocation, OnlyTheKeldrinFolderOfProgramFiles) {
  struct Case {
    const wchar_t* exe;
    const wchar_t* programFiles;
    bool in;
  } cases[] = {
      {L"C:\\Program Files\\Keldrin\\keldrin.exe", L"C:\\Program Files", true},
      {L"c:\\PROGRAM FILES\\keldrin\\keldrin.exe", L"C:\\Program Files", true},
      {L"C:\\Program Files\\Keldrin\\keldrin.exe", L"C:\\Program Files\\", true},
      {L"C:\\Program Files\\Other\\..\\Keldrin\\keldrin.exe", L"C:\\Program Files", true},
      // Wherever this machine keeps its Program Files.
      {L"D:\\Apps\\Keldrin\\keldrin.exe", L"D:\\Apps", true},
      {L"C:\\Program Files\\Keldrin\\keldrin.exe", L"D:\\Apps", false},
      {L"C:\\Program Files\\keldrin.exe", L"C:\\Program Files", false},
      {L"C:\\Program Files\\Keldrin\\bin\\keldrin.exe", L"C:\\Program Files", false},
      {L"C:\\Program Files\\Keldrin2\\keldrin.exe", L"C:\\Program Files", false},
      {L"C:\\Program Files (x86)\\Keldrin\\keldrin.exe", L"C:\\Program Files", false},
      {L"C:\\Users\\Public\\keldrin.exe", L"C:\\Program Files", false},
      {L"C:\\Users\\me\\Program Files\\Keldrin\\keldrin.exe", L"C:\\Program Files", false},
      {L"C:\\Program Files\\Keldrin\\..\\..\\Users\\me\\Keldrin\\keldrin.exe", L"C:\\Program Files",
       false},
      {L"Program Files\\Keldrin\\keldrin.exe", L"C:\\Program Files", false},
      {L"\\\\server\\share\\Keldrin\\keldrin.exe", L"C:\\Program Files", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InKeldrinFolder(c.exe, c.programFiles), c.in)
        << win::Narrow(c.exe) << " in " << win::Narrow(c.programFiles);
  }
}

// The masks differ by a few bits: 0x1201b9 is read and run (0x1200a9) plus the two attribute
// rights (0x110), and is accepted; 0x1301bf adds 0x10006, which is delete, write data and append,
// and is refused. WD means Everyone in the last field of an entry but "change the rights" in the
// third. An inherit-only entry (IO) grants nothing on the object itself. "O:BAD:" has an empty
// list, which grants nobody access, while "O:BA" has none, which grants everyone all.
TEST(WindowsInstallLocation, OnlySystemAdministratorsAndTrustedInstallerMayChange) {
  struct Case {
    const char* row;
    std::wstring sddl;
    bool others;
  } cases[] = {
      {"installed by an elevated installer", kInstalled, false},
      {"owned by TrustedInstaller", std::wstring(L"O:") + kTrustedInstaller + L"D:(A;;FA;;;SY)",
       false},
      {"users may read, run, and set attributes", L"O:BAD:(A;;FA;;;BA)(A;;0x1201b9;;;BU)", false},
      {"a grant of write for what the folder will hold", L"O:BAD:(A;;FA;;;BA)(A;OICIIO;GW;;;BU)",
       false},
      {"write denied, not granted", L"O:BAD:(A;;FA;;;BA)(D;;FW;;;BU)", false},
      {"an empty list: nobody but the owner", L"O:BAD:", false},
      {"users may modify", L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;BU)", true},
      {"everyone may write", L"O:BAD:(A;;FA;;;BA)(A;;FW;;;WD)", true},
      {"signed-in users may add folders", L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;AU)", true},
      {"a user may delete it", L"O:BAD:(A;;FA;;;BA)(A;;SD;;;S-1-5-21-1-2-3-1001)", true},
      {"users may change its rights", L"O:BAD:(A;;FA;;;BA)(A;;WD;;;BU)", true},
      {"users may take it over", L"O:BAD:(A;;FA;;;BA)(A;;WO;;;BU)", true},
      {"generic write", L"O:BAD:(A;;FA;;;BA)(A;;GW;;;BU)", true},
      {"generic all for the creator's group", L"O:BAD:(A;;FA;;;BA)(A;;GA;;;S-1-5-21-1-2-3-513)",
       true},
      {"owned by a user", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", true},
      {"no access list at all", L"O:BA", true},
  };
  for (const Case& c : cases) {
    Descriptor sd = fromSddl(c.sddl);
    // Stops at a row whose SDDL did not parse, so that a null descriptor is never judged.
    ASSERT_TRUE(sd) << c.row;
    EXPECT_EQ(OthersMayChange(sd.get()), c.others) << c.row;
  }

  // A present but null access list lets everyone do everything. Made by hand: Wine reads
  // "D:NO_ACCESS_CONTROL" as an empty list instead.
  Descriptor owned = fromSddl(L"O:BA");
  // Points into the memory of `owned` and is not a copy, so `owned` must outlive nullList, which
  // stores this same pointer.
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(owned.get(), &owner, &defaulted));
  SECURITY_DESCRIPTOR nullList{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&nullList, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&nullList, owner, FALSE));
  // TRUE with a null pointer means "present but null"; FALSE would mean "absent", which the last
  // table row covers. With Administrators as owner, only the list can make the answer true.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&nullList, TRUE, nullptr, FALSE));
  EXPECT_TRUE(OthersMayChange(&nullList));
}

TEST(WindowsInstallLocation, SentencesSayWhyAndToUseTheInstaller) {
  // Both descriptors must outlive the table, whose rows hold bare pointers to them.
  Descriptor safe = fromSddl(kInstalled);
  Descriptor open = fromSddl(L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;BU)");
  const std::filesystem::path pf = L"C:\\Program Files";
  const std::filesystem::path exe = L"C:\\Program Files\\Keldrin\\keldrin.exe";
  const std::string use = ": please install Keldrin with its installer";
  struct Case {
    const char* row;
    std::filesystem::path exe;
    // Null stands for rights that could not be read, and such a row is judged by its location
    // alone.
    const void* exeRights;
    const void* folderRights;
    std::string error;
  } cases[] = {
      {"installed", exe, safe.get(), safe.get(), ""},
      {"rights not kept (Wine)", exe, nullptr, nullptr, ""},
      {"elsewhere, however safe", L"C:\\Users\\Public\\keldrin.exe", safe.get(), safe.get(),
       "this copy is in C:\\Users\\Public, but the service runs only from C:\\Program "
       "Files\\Keldrin" +
           use},
      {"the file open to users", exe, open.get(), safe.get(),
       "C:\\Program Files\\Keldrin\\keldrin.exe can be changed by users who are not "
       "administrators" +
           use},
      {"the folder open to users", exe, safe.get(), open.get(),
       "C:\\Program Files\\Keldrin can be changed by users who are not administrators" + use},
  };
  // The last two rows swap the same two descriptors, which shows that the message names the file
  // or the folder according to which one is open.
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.exe, pf, c.exeRights, c.folderRights).message(), c.error) << c.row;
  }
}

}  // namespace
}  // namespace keldrin::platform::windows_install
