/*
 * Builds Windows security descriptors from short lists of SIDs and rights, turns descriptors and
 * SIDs into text, and decides whether an existing folder may be used for data. The three functions
 * that make descriptors differ just in their grants, inherit flags and owner; build does the work
 * for them, first with pointers to local buffers, then packed into the one buffer that
 * SecurityDescriptor keeps. The folder check compares owners as SID text, so SidText and
 * TrustedOwners have to spell a SID the same way. No state is shared between calls.
 */
#include "platform/windows/security.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "base/path.h"
#include "platform/windows/win.h"

namespace keldrin::platform::win {
namespace {

// A well-known SID (SYSTEM, Administrators, Users) in a buffer of its own.
Result<std::vector<BYTE>> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  // Sized for the largest SID, then cut to the length the call reports, because build adds up
  // these lengths to size the ACL.
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    return std::unexpected(LastError("well-known SID"));
  }
  sid.resize(size);
  return sid;
}

// One allow entry. The entries go into the ACL in the order of the array.
struct Grant {
  WELL_KNOWN_SID_TYPE who;
  DWORD rights;
};

// A protected descriptor granting exactly `grants`, each with `inherit` flags, and with `owner`
// unless it is WinNullSid.
Result<SecurityDescriptor> build(std::span<const Grant> grants, BYTE inherit,
                                 WELL_KNOWN_SID_TYPE owner) {
  std::vector<std::vector<BYTE>> sids;
  DWORD aclSize = sizeof(ACL);
  for (const Grant& g : grants) {
    Result<std::vector<BYTE>> sid = wellKnownSid(g.who);
    if (!sid) return sid.error();
    // ACCESS_ALLOWED_ACE ends in a DWORD that is already the first four bytes of the SID, so it is
    // taken off once. For SYSTEM (S-1-5-18, 12 bytes) that is 12 - 4 + 12 = 20; for Administrators
    // (16 bytes) 24. With the 8-byte ACL header, the data folder's two grants need 52. Too small a
    // sum makes AddAccessAllowedAceEx fail.
    aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
    sids.push_back(std::move(*sid));
  }
  std::vector<BYTE> acl(aclSize);
  auto* dacl = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(dacl, aclSize, ACL_REVISION)) return std::unexpected(LastError("ACL"));
  for (size_t i = 0; i < sids.size(); ++i) {
    if (!AddAccessAllowedAceEx(dacl, ACL_REVISION, inherit, grants[i].rights, sids[i].data())) {
      return std::unexpected(LastError("ACL entry"));
    }
  }

  // The absolute form holds pointers to the ACL and the owner's SID, so both must live until
  // MakeSelfRelativeSD has copied them.
  SECURITY_DESCRIPTOR absolute{};
  if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE) ||
      // Protected: nothing inherited from the parent folder is added to these grants.
      !SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::unexpected(LastError("security descriptor"));
  }
  // Declared outside the block below for that reason.
  std::vector<BYTE> ownerSid;
  if (owner != WinNullSid) {
    Result<std::vector<BYTE>> sid = wellKnownSid(owner);
    if (!sid) return sid.error();
    ownerSid = std::move(*sid);
    if (!SetSecurityDescriptorOwner(&absolute, ownerSid.data(), FALSE)) {
      return std::unexpected(LastError("security descriptor owner"));
    }
  }
  DWORD size = 0;
  // Expected to fail: with no buffer it just reports the size needed. A size still 0 means it
  // failed for another reason.
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<BYTE> relative(size);
  if (size == 0 || !MakeSelfRelativeSD(&absolute, relative.data(), &size)) {
    return std::unexpected(LastError("security descriptor"));
  }
  return SecurityDescriptor(std::move(relative));
}

}  // namespace

PSID SecurityDescriptor::Owner() const {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // The result points into bytes_, so it must not outlive this object.
  if (!GetSecurityDescriptorOwner(get(), &owner, &defaulted)) return nullptr;
  return owner;
}

PACL SecurityDescriptor::Dacl() const {
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  // A descriptor whose DACL is present but null gives null here too.
  if (!GetSecurityDescriptorDacl(get(), &present, &dacl, &defaulted) || !present) return nullptr;
  return dacl;
}

Result<SecurityDescriptor> DataFolderSecurity() {
  const Grant grants[] = {{WinLocalSystemSid, FILE_ALL_ACCESS},
                          {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}};
  // The two flags pass the grants on to files and to subfolders.
  return build(grants, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, WinBuiltinAdministratorsSid);
}

Result<SecurityDescriptor> UsersReadFileSecurity() {
  const Grant grants[] = {{WinLocalSystemSid, FILE_ALL_ACCESS},
                          {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                          {WinBuiltinUsersSid, FILE_GENERIC_READ}};
  return build(grants, 0, WinNullSid);
}

Result<SecurityDescriptor> ServiceSecurity(bool guarded) {
  constexpr DWORD kQuery =
      SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
  // Leaves out WRITE_DAC and WRITE_OWNER as well as stop, change and delete: with either of them
  // the other rights could be taken back.
  constexpr DWORD kAdministratorsGuarded =
      kQuery | SERVICE_START | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL;
  const Grant grantsGuarded[] = {{WinLocalSystemSid, SERVICE_ALL_ACCESS},
                                 {WinBuiltinAdministratorsSid, kAdministratorsGuarded},
                                 {WinInteractiveSid, kQuery | SERVICE_START},
                                 // OWNER RIGHTS: replaces what an owner may always do.
                                 {WinCreatorOwnerRightsSid, READ_CONTROL}};
  const Grant grantsLifted[] = {{WinLocalSystemSid, SERVICE_ALL_ACCESS},
                                {WinBuiltinAdministratorsSid, SERVICE_ALL_ACCESS},
                                {WinInteractiveSid, kQuery | SERVICE_START}};
  if (guarded) return build(grantsGuarded, 0, WinNullSid);
  return build(grantsLifted, 0, WinNullSid);
}

Result<std::string> ToSddl(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    return std::unexpected(LastError("SDDL"));
  }
  // The text is allocated by the system and must be released with LocalFree, after it has been
  // copied.
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

Error CheckDataFolder(const std::filesystem::path& dir, const FolderFacts& facts,
                      std::span<const std::string> trustedOwners) {
  const std::string where = PathText(dir);
  // Tested before the directory flag, since a junction counts as a directory too.
  if (facts.reparsePoint) {
    return Error(where + " is a link to another place (a junction or symbolic link), which " +
                 "Keldrin will not write through: delete it and install again");
  }
  if (!facts.directory) {
    return Error(where + " is a file, not a folder: delete it and install again");
  }
  for (const std::string& owner : trustedOwners) {
    // An owner that could not be read is empty text; skipping empty entries keeps it from matching
    // one.
    if (!owner.empty() && owner == facts.owner) return Error();
  }
  return Error(where + " was made by another user (" +
               (facts.owner.empty() ? std::string("owner unknown") : facts.owner) +
               "), so what it holds cannot be trusted: delete the folder and install again");
}

std::vector<std::string> TrustedOwners() {
  std::vector<std::string> owners = {
      "S-1-5-18",      // SYSTEM
      "S-1-5-32-544",  // Administrators
      // TrustedInstaller
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  HANDLE raw = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    Handle token(raw);
    DWORD size = 0;
    // Asks for the size alone; the user's SID follows the TOKEN_USER structure, so its length
    // varies.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
      // The SID pointer leads into buffer, so it is turned into text while that lives. If the
      // token cannot be read, the fixed three remain; a process running as SYSTEM lists S-1-5-18
      // twice, which does not change a search.
      std::string self = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
      if (!self.empty()) owners.push_back(std::move(self));
    }
  }
  return owners;
}

}  // namespace keldrin::platform::win
