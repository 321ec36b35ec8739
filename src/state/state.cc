/*
 * Turns the persisted record into JSON text and back, and moves that text to and from disk with a
 * second copy beside it. Saving runs from Encode through an atomic write of the main file to one
 * of the backup; loading checks the file's type and size, parses the text and decodes it member by
 * member into a State. LoadWithBackup falls back to the second copy, and SetAside has to run
 * before the next Save if the content of an unreadable file is to be kept. The encoder and the
 * decoder share their key names by convention alone, so a new field needs a line in both, and one
 * in operator== as well.
 */
#include "state/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/json_markup.h"
#include "base/path.h"
#include "os/file.h"

namespace keldrin::state {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The kinds as the file numbers them.
constexpr int64_t kFileText = 0;
// These numbers are stored on disk: changing one would make existing files decode to a different
// kind.
constexpr int64_t kFileNumber = 1;
// An unknown number ends up as this one at the next save: a 7 in the file decodes to kOther and is
// written back as 99.
constexpr int64_t kFileOther = 99;

// There is no default case, so a compiler that warns about unhandled enumerators points out a new
// kind; until it is handled, such a value is stored as kFileOther.
int64_t kindNumber(os::ValueKind kind) {
  switch (kind) {
    case os::ValueKind::kString:
      return kFileText;
    case os::ValueKind::kNumber:
      return kFileNumber;
    case os::ValueKind::kOther:
      break;
  }
  return kFileOther;
}

// Any number but the two known ones stands for a type that is never written back.
os::ValueKind kindOf(int64_t number) {
  if (number == kFileText) return os::ValueKind::kString;
  if (number == kFileNumber) return os::ValueKind::kNumber;
  return os::ValueKind::kOther;
}

// The first two members are written even when false or zero. The text and the number are left out
// when empty or zero, and the decoder then leaves those fields as constructed.
OrderedJson encodeSavedValue(const SavedValue& v) {
  OrderedJson j = OrderedJson::object();
  j["existed"] = v.Existed;
  j["kind"] = kindNumber(v.Kind);
  if (!v.Str.empty()) j["str"] = v.Str;
  if (v.Num != 0) j["num"] = v.Num;
  return j;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order in
// the file. A member written here but not listed in decodeState would be ignored there without an
// error and be gone after the next save.
OrderedJson encodeState(const State& s) {
  OrderedJson j = OrderedJson::object();
  j["version"] = s.Version;
  j["installedAt"] = s.InstalledAt;
  j["lastSeen"] = s.LastSeen;
  j["protectionOn"] = s.ProtectionOn;
  if (!s.PasswordHash.empty()) j["passwordHash"] = s.PasswordHash;
  if (!s.PasswordSalt.empty()) j["passwordSalt"] = s.PasswordSalt;
  // Zero can be left out because a missing member decodes to zero again.
  if (s.WaitUntil != 0) j["waitUntil"] = s.WaitUntil;
  if (s.AppsAllowed) j["appsAllowed"] = true;
  // A null pointer and an empty list are both left out, so an empty list comes back as null;
  // operator== treats the two as equal.
  if (!Sites(s.CustomSites).empty()) j["customSites"] = Sites(s.CustomSites);
  if (!Sites(s.RemoteSites).empty()) j["remoteSites"] = Sites(s.RemoteSites);
  if (s.RemoteFetchedAt != 0) j["remoteFetchedAt"] = s.RemoteFetchedAt;
  if (s.RemoteLeftOut != 0) j["remoteLeftOut"] = s.RemoteLeftOut;
  // std::map iterates in ascending byte order of its keys (char_traits<char> compares as
  // unsigned char), which is the order the file wants.
  if (!s.SafeIPs.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [host, address] : s.SafeIPs) m[host] = address;
    j["safeIps"] = std::move(m);
  }
  if (!s.SavedPolicies.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [key, value] : s.SavedPolicies) m[key] = encodeSavedValue(value);
    j["savedPolicies"] = std::move(m);
  }
  if (!s.ListsHash.empty()) j["listsHash"] = s.ListsHash;
  if (s.WrongPasswords != 0) j["wrongPasswords"] = s.WrongPasswords;
  if (s.PasswordRetryAt != 0) j["passwordRetryAt"] = s.PasswordRetryAt;
  if (s.LivedMs != 0) j["livedMs"] = s.LivedMs;
  if (s.BootMs != 0) j["bootMs"] = s.BootMs;
  if (s.WaitEndLived != 0) j["waitEndLived"] = s.WaitEndLived;
  if (s.TrustedAt != 0) j["trustedAt"] = s.TrustedAt;
  if (s.TrustedLived != 0) j["trustedLived"] = s.TrustedLived;
  if (s.PasswordRetryLived != 0) j["passwordRetryLived"] = s.PasswordRetryLived;
  return j;
}

// Decoding follows the rules of a lenient reader: a null member leaves its field zero, a null
// element of a list or map becomes the zero value, and any other mismatch of type is an error.

Error typeError(std::string_view where, std::string_view want, const Json& got) {
  // A text under "version" gives "decode state: version: want integer, got string".
  return Error("decode state: " + std::string(where) + ": want " + std::string(want) + ", got " +
               got.type_name());
}

// The parser stores a non-negative integer as unsigned and a negative one as signed, so both
// branches are needed: -5 takes the first, 5 the second. A number with a fraction or exponent is
// stored as floating point and is a type error, even 1.0.
Error decodeInt64(const Json& j, std::string_view where, int64_t& out) {
  if (j.is_null()) return Error();
  // is_number_integer is true for unsigned values too. Without the second test they would be
  // converted here and miss the range check below.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return Error();
  }
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("decode state: " + std::string(where) + ": number out of range");
    }
    out = static_cast<int64_t>(v);
    return Error();
  }
  return typeError(where, "integer", j);
}

// Accepts 0 to 4294967295; 4294967296 is out of range instead of being cut to 0.
Error decodeUint32(const Json& j, std::string_view where, uint32_t& out) {
  if (j.is_null()) return Error();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) {
      return Error("decode state: " + std::string(where) + ": number out of range");
    }
    out = static_cast<uint32_t>(v);
    return Error();
  }
  // Parsed non-negative integers were handled above, so this is a negative one: -1 is reported as
  // out of range, not as a wrong type.
  if (j.is_number_integer()) {
    return Error("decode state: " + std::string(where) + ": number out of range");
  }
  return typeError(where, "unsigned integer", j);
}

Error decodeBool(const Json& j, std::string_view where, bool& out) {
  if (j.is_null()) return Error();
  if (!j.is_boolean()) return typeError(where, "boolean", j);
  out = j.get<bool>();
  return Error();
}

Error decodeString(const Json& j, std::string_view where, std::string& out) {
  if (j.is_null()) return Error();
  if (!j.is_string()) return typeError(where, "string", j);
  out = j.get<std::string>();
  return Error();
}

// The list is filled while it is still mutable and handed over once every element has decoded, so
// an error leaves `out` as it was. Entries keep the order and spelling of the file, and a null
// element becomes an empty string; a list meant for sites::IsBlocked must therefore have been
// sorted before it was saved.
Error decodeSites(const Json& j, std::string_view where, SiteListPtr& out) {
  if (j.is_null()) return Error();
  if (!j.is_array()) return typeError(where, "array", j);
  auto list = std::make_shared<std::vector<std::string>>();
  list->reserve(j.size());
  for (const Json& element : j) {
    std::string site;
    if (Error err = decodeString(element, where, site)) return err;
    list->push_back(std::move(site));
  }
  out = std::move(list);
  return Error();
}

// Fields are written straight into `out`, so it may be half filled when an error comes back; the
// caller drops it then.
Error decodeSavedValue(const Json& j, std::string_view where, SavedValue& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return typeError(where, "object", j);
  std::string at(where);
  if (auto it = j.find("existed"); it != j.end()) {
    if (Error err = decodeBool(*it, at + ".existed", out.Existed)) return err;
  }
  if (auto it = j.find("kind"); it != j.end()) {
    // decodeInt64 leaves this value alone for a null member, so a null kind reads as text, just
    // like 0.
    int64_t kind = kFileText;
    if (Error err = decodeInt64(*it, at + ".kind", kind)) return err;
    out.Kind = kindOf(kind);
  }
  if (auto it = j.find("str"); it != j.end()) {
    if (Error err = decodeString(*it, at + ".str", out.Str)) return err;
  }
  if (auto it = j.find("num"); it != j.end()) {
    if (Error err = decodeUint32(*it, at + ".num", out.Num)) return err;
  }
  return Error();
}

// Starts from a zero record and overwrites just the members that are present, so a file that lacks
// some of them still loads.
Result<State> decodeState(const Json& j) {
  if (!j.is_object()) return std::unexpected(typeError("top level", "object", j));
  State s;
  // One entry per member: the key and how to decode it into the record.
  auto member = [&](const char* key, auto decode) -> Error {
    auto it = j.find(key);
    if (it == j.end()) return Error();
    return decode(*it, key);
  };
  // The inner lambda captures a reference that is bound to the field in `s`, not to a local of the
  // helper, so it stays valid after the helper returns. The same holds for the three helpers
  // below.
  auto asInt = [](int64_t& field) {
    return [&field](const Json& v, std::string_view key) { return decodeInt64(v, key, field); };
  };
  auto asBool = [](bool& field) {
    return [&field](const Json& v, std::string_view key) { return decodeBool(v, key, field); };
  };
  auto asString = [](std::string& field) {
    return [&field](const Json& v, std::string_view key) { return decodeString(v, key, field); };
  };
  auto asSites = [](SiteListPtr& field) {
    return [&field](const Json& v, std::string_view key) { return decodeSites(v, key, field); };
  };
  auto safeIps = [&s](const Json& v, std::string_view key) -> Error {
    if (v.is_null()) return Error();
    if (!v.is_object()) return typeError(key, "object", v);
    for (const auto& [host, address] : v.items()) {
      std::string text;
      if (Error err = decodeString(address, std::string(key) + "." + host, text)) return err;
      // A null address still adds the host, with an empty text.
      s.SafeIPs[host] = std::move(text);
    }
    return Error();
  };
  auto savedPolicies = [&s](const Json& v, std::string_view key) -> Error {
    if (v.is_null()) return Error();
    if (!v.is_object()) return typeError(key, "object", v);
    for (const auto& [name, value] : v.items()) {
      SavedValue saved;
      if (Error err = decodeSavedValue(value, std::string(key) + "." + name, saved)) return err;
      s.SavedPolicies[name] = std::move(saved);
    }
    return Error();
  };

  // The braced list is built in full before the loop starts, so later members are decoded even
  // when an earlier one fails; the loop then returns the first error in the order listed here.
  // Elements of such a list are const, hence the copy in `err`, which can be moved out.
  for (Error err : {
           member("version", asInt(s.Version)),
           member("installedAt", asInt(s.InstalledAt)),
           member("lastSeen", asInt(s.LastSeen)),
           member("protectionOn", asBool(s.ProtectionOn)),
           member("passwordHash", asString(s.PasswordHash)),
           member("passwordSalt", asString(s.PasswordSalt)),
           member("waitUntil", asInt(s.WaitUntil)),
           member("appsAllowed", asBool(s.AppsAllowed)),
           member("customSites", asSites(s.CustomSites)),
           member("remoteSites", asSites(s.RemoteSites)),
           member("remoteFetchedAt", asInt(s.RemoteFetchedAt)),
           member("remoteLeftOut", asInt(s.RemoteLeftOut)),
           member("safeIps", safeIps),
           member("savedPolicies", savedPolicies),
           member("listsHash", asString(s.ListsHash)),
           member("wrongPasswords", asInt(s.WrongPasswords)),
           member("passwordRetryAt", asInt(s.PasswordRetryAt)),
           member("livedMs", asInt(s.LivedMs)),
           member("bootMs", asInt(s.BootMs)),
           member("waitEndLived", asInt(s.WaitEndLived)),
           member("trustedAt", asInt(s.TrustedAt)),
           member("trustedLived", asInt(s.TrustedLived)),
           member("passwordRetryLived", asInt(s.PasswordRetryLived)),
       }) {
    if (err) return std::unexpected(std::move(err));
  }
  return s;
}

}  // namespace

// The replace handler turns invalid UTF-8 (say, from a registry text) into U+FFFD, so the dump
// does not throw on it; what else the library might raise becomes an error.
Result<std::string> Encode(const State& s) {
  std::string text;
  try {
    text = encodeState(s).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(std::string("encode state: ") + e.what());
  }
  // Works on the finished text, since the library's dump leaves <, > and & as they are.
  return EscapeMarkupInJSON(text);
}

namespace {

// A stream can fail without setting errno, and the system's message for 0 would read like success.
std::string errnoText(int err) {
  if (err == 0) return "failed";
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

// With LastSeen at 1000, a call with 900 returns 1000 and one with 1200 moves it to 1200. The
// value can only rise, so a reading far ahead stays until the clock has passed it.
int64_t State::Now(int64_t t) {
  LastSeen = std::max(LastSeen, t);
  return LastSeen;
}

// With BootMs 5000 and LivedMs 20000, a reading of 8000 adds 3000 and gives 23000. If the next
// reading is 2000, below the stored 8000, the machine has restarted, so the whole 2000 is added
// and the result is 25000. LivedMs and BootMs belong together: restoring one without the other
// would count time twice or lose it.
int64_t State::Live(int64_t sinceBoot) {
  // Without an earlier reading (a new record, or one an older version wrote) there is nothing
  // to count yet; a reading below zero is no reading.
  if (sinceBoot <= 0) return LivedMs;
  if (BootMs > 0) {
    int64_t passed = sinceBoot >= BootMs ? sinceBoot - BootMs : sinceBoot;
    // The room left is compared before adding, because signed overflow is undefined; the sum stops
    // at the maximum. This needs LivedMs to be zero or more.
    LivedMs = passed > std::numeric_limits<int64_t>::max() - LivedMs
                  ? std::numeric_limits<int64_t>::max()
                  : LivedMs + passed;
  }
  // Set even when nothing was counted, so that a first reading becomes the base for the next.
  BootMs = sinceBoot;
  return LivedMs;
}

// The fields are listed by hand: one that is missing here would let differing records compare
// equal. The site lists go through Sites, so null equals empty and separate copies with the same
// entries match.
bool operator==(const State& a, const State& b) {
  return a.Version == b.Version && a.InstalledAt == b.InstalledAt && a.LastSeen == b.LastSeen &&
         a.ProtectionOn == b.ProtectionOn && a.PasswordHash == b.PasswordHash &&
         a.PasswordSalt == b.PasswordSalt && a.WaitUntil == b.WaitUntil &&
         a.AppsAllowed == b.AppsAllowed && Sites(a.CustomSites) == Sites(b.CustomSites) &&
         Sites(a.RemoteSites) == Sites(b.RemoteSites) && a.RemoteFetchedAt == b.RemoteFetchedAt &&
         a.RemoteLeftOut == b.RemoteLeftOut && a.SafeIPs == b.SafeIPs &&
         a.SavedPolicies == b.SavedPolicies && a.ListsHash == b.ListsHash &&
         a.WrongPasswords == b.WrongPasswords && a.PasswordRetryAt == b.PasswordRetryAt &&
         a.LivedMs == b.LivedMs && a.BootMs == b.BootMs && a.WaitEndLived == b.WaitEndLived &&
         a.TrustedAt == b.TrustedAt && a.TrustedLived == b.TrustedLived &&
         a.PasswordRetryLived == b.PasswordRetryLived;
}

// The reference points into the list the pointer owns, so it must not outlive the last SiteListPtr
// to that list. The static empty vector serves null.
const std::vector<std::string>& Sites(const SiteListPtr& list) {
  static const std::vector<std::string> kEmpty;
  return list ? *list : kEmpty;
}

// BootMs stays 0, so the first call of Live takes a base reading and counts nothing.
State New(int64_t now) {
  State s;
  s.Version = 1;
  s.InstalledAt = now;
  s.LastSeen = now;
  s.ProtectionOn = true;
  return s;
}

// An absent file is no error, but an empty one is: it fails to parse and is not taken for a new
// record.
Result<std::optional<State>> Load(const fs::path& path) {
  // Looked at before it is opened: a FIFO would block the reader until someone writes to it, and
  // a file past the limit is refused unread rather than costing its size in memory and time.
  std::error_code ec;
  // Follows links: one to a regular file is accepted, and one that leads nowhere counts as not
  // found.
  fs::file_status status = fs::status(path, ec);
  // Tested before `ec`, which is set for a missing file too; in the other order a first start
  // would be reported as an error.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return Fail("open " + PathText(path) + ": " + ec.message());
  if (status.type() == fs::file_type::directory) {
    return Fail("read " + PathText(path) + ": is a directory");
  }
  if (status.type() != fs::file_type::regular) {
    return Fail("read " + PathText(path) + ": not a regular file");
  }
  // The shift turns bytes into MiB: 16777216 >> 20 is 16.
  auto tooLarge = [&path](uintmax_t size) {
    return Fail("state file " + PathText(path) + " is too large: " + std::to_string(size) +
                " bytes, more than the " + std::to_string(kMaxFileBytes >> 20) + " MiB it may be");
  };
  // A failed size query is passed over here, because the read loop enforces the same limit.
  if (uintmax_t size = fs::file_size(path, ec); !ec && size > kMaxFileBytes) return tooLarge(size);

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since the status call that follows may change errno.
    int err = errno;
    // The file can vanish between the first look and the open; that counts as missing as well.
    if (fs::status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
    return Fail("open " + PathText(path) + ": " + errnoText(err));
  }
  std::string text;
  char buffer[64 * 1024];
  // The read that meets the end of the file fails but still delivers its bytes, so gcount has to
  // be asked too. A file of 100000 bytes comes as 65536 and then 34464; the next read brings 0 and
  // ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Grown since it was looked at: still never more than the limit in memory.
    if (text.size() > kMaxFileBytes) return tooLarge(text.size());
  }
  // The fail and end flags are set after a normal read as well, so only the bad flag tells of a
  // real read error.
  if (in.bad()) return Fail("read " + PathText(path) + ": " + errnoText(errno));

  // Malformed text makes the parser throw, while decodeState returns its errors; both leave as an
  // ordinary error.
  try {
    Result<State> s = decodeState(Json::parse(text));
    if (!s) return std::move(s.error());
    return std::optional<State>(std::move(*s));
  } catch (const Json::exception& e) {
    return Fail(std::string("decode state: ") + e.what());
  }
}

fs::path BackupPath(const fs::path& path) {
  fs::path backup = path;
  // Appends to the file name itself; the / operator would add a path component instead.
  backup += ".bak";
  return backup;
}

// Encoding comes first, so a record that cannot be encoded leaves the disk untouched. The file
// must be written before the backup, because LoadWithBackup draws conclusions from that order.
Error Save(const fs::path& path, const State& s, Error* backupError) {
  Result<std::string> text = Encode(s);
  if (!text) return text.error();

  // Create the missing folders outermost first, so that each new one can be given its mode.
  fs::path dir = path.parent_path();
  std::vector<fs::path> missing;
  // Climbs until a folder exists. For /a/b/c/state.json with just /a present it collects /a/b/c
  // and /a/b, and the reverse loop creates /a/b first. A relative path ends at the empty path; the
  // root is its own parent and would otherwise loop forever.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) || p == p.parent_path()) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    bool created = fs::create_directory(*it, ec);
    if (ec) return Error("mkdir " + PathText(*it) + ": " + ec.message());
    // False when the folder has appeared in the meantime; its mode is then left alone.
    if (created) {
      fs::permissions(*it,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
    }
  }

  // Only the service and administrators may read it: it holds the password's hash and salt.
  if (Error err = os::WriteFileAtomically(path, *text, os::FileAccess::kOwner)) return err;
  // Only a record that made it into the file becomes the backup: a failed write above leaves the
  // previous one, which still matches what the file held.
  Error backup = os::WriteFileAtomically(BackupPath(path), *text, os::FileAccess::kOwner);
  // Overwritten on success too, with an empty error, but not touched when Save returns early.
  if (backupError != nullptr) *backupError = std::move(backup);
  return Error();
}

// No record and two empty errors mean that both files are missing, which tells a first start from
// damaged files. When the backup steps in for an unreadable file, fileError stays set, so the
// caller can still report it.
Found LoadWithBackup(const fs::path& path) {
  Found found;
  Result<std::optional<State>> file = Load(path);
  // The first test fails on an error, the second on a missing file; either way the backup is
  // tried.
  if (file && *file) {
    found.record = std::move(**file);
    return found;
  }
  if (!file) found.fileError = std::move(file.error());
  // Missing as well as unreadable: the backup is only ever written after the file, so a backup
  // without a file means the file was taken away, not that there was never a record.
  Result<std::optional<State>> backup = Load(BackupPath(path));
  if (!backup) {
    found.backupError = std::move(backup.error());
  } else if (*backup) {
    found.record = std::move(**backup);
    found.fromBackup = true;
  }
  return found;
}

// For "state.json" and nowMs 90061000, which is one day, one hour, one minute and one second, the
// new name is "state.json.unreadable-19700102T010101Z".
Result<fs::path> SetAside(const fs::path& path, int64_t nowMs) {
  namespace chrono = std::chrono;
  const chrono::sys_time<chrono::milliseconds> at{chrono::milliseconds(nowMs)};
  // floor rounds down, also below zero, so the time of day is never negative: -1 ms gives 23:59:59
  // on 1969-12-31.
  const chrono::sys_days day = chrono::floor<chrono::days>(at);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{chrono::floor<chrono::seconds>(at - day)};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  // Tries the plain name, then "-2" up to "-100". A name whose status cannot be read counts as
  // taken.
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = path;
    aside += std::string(".unreadable-") + stamp;
    if (n > 1) aside += "-" + std::to_string(n);
    std::error_code ec;
    // Whatever stands there (a file, a folder, a link that leads nowhere) is somebody's.
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
    // A rename can replace a file that already has the target name, hence the check before it. If
    // it fails, the call ends at once without trying further numbers.
    fs::rename(path, aside, ec);
    if (ec) return Fail("rename " + PathText(path) + " " + PathText(aside) + ": " + ec.message());
    return aside;
  }
  return Fail("rename " + PathText(path) + ": every name for it is taken");
}

}  // namespace keldrin::state
