// The rights of the data folder and of the files ordinary users may read, built in code (not
// through icacls), and the rule for a data folder that is already there. Internal to the
// Windows-only files.
#pragma once

#include <windows.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace keldrin::platform::win {

// A security descriptor in self-relative form: one buffer, so it can be copied and moved freely.
class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
  PSECURITY_DESCRIPTOR get() const { return const_cast<BYTE*>(bytes_.data()); }
  // The owner and the DACL inside the buffer; null when the descriptor has none.
  PSID Owner() const;
  PACL Dacl() const;

 private:
  std::vector<BYTE> bytes_;
};

// The data folder's: owner BUILTIN\Administrators; a protected DACL (nothing inherited from
// ProgramData, where every user may create files and read what others made) giving SYSTEM and
// Administrators full control, inherited by every file and folder inside. Users get nothing:
// the state file holds the password's hash and salt.
Result<SecurityDescriptor> DataFolderSecurity();

// A file ordinary users must read (the page token, for `keldrin open` and the Start-menu entry):
// a protected DACL giving SYSTEM and Administrators full control and Users read. No owner: the
// creator's.
Result<SecurityDescriptor> UsersReadFileSecurity();

// The Keldrin service's own rights. While the guard holds (protection on with a password and no
// finished wait): SYSTEM, the service itself, full control; Administrators may start it, query
// it, interrogate it and send it user-defined controls (an update's restart), but not stop it,
// change its configuration, delete it or change these rights; and the owner gets nothing beyond
// reading them (an owner may otherwise always change them). Interactive users query and start.
// Without the guard, Administrators get full control again, so that uninstalling can stop and
// delete it. A DACL only; protected, so that nothing else is mixed in.
Result<SecurityDescriptor> ServiceSecurity(bool guarded);

// The descriptor's owner, group and DACL as SDDL text (e.g. "O:BAD:P(A;OICI;FA;;;SY)").
Result<std::string> ToSddl(PSECURITY_DESCRIPTOR sd);

// A SID as text ("S-1-5-32-544"); empty when it cannot be converted.
std::string SidText(PSID sid);

// What LockDataDir found at the data folder's path.
struct FolderFacts {
  bool directory = false;
  bool reparsePoint = false;  // a junction, a symbolic link or another kind of link
  std::string owner;          // the owner's SID as text
};

// Whether a folder found already at the data folder's path may become the data folder: it must
// be a real folder (a link would have every write land wherever it points), owned by one of
// `trustedOwners` (SID texts). A folder someone else made may hold files planted by them (a
// state file with a password they know, links), so it is refused rather than taken over: the
// error says what to do.
Error CheckDataFolder(const std::filesystem::path& dir, const FolderFacts& facts,
                      std::span<const std::string> trustedOwners);

// SYSTEM, Administrators and TrustedInstaller, and the user the process runs as (an elevated
// administrator may own what it made, under the "object creator" owner policy, and under Wine
// the prefix's user owns everything).
std::vector<std::string> TrustedOwners();

}  // namespace keldrin::platform::win
