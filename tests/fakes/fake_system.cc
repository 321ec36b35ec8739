#include "tests/fakes/fake_system.h"

#include <algorithm>

namespace keldrin::os {
namespace {

// Folds ASCII letters only and leaves other bytes alone, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Must fold case exactly as NoCaseEqual does: "Run" and "RUN" compare equal, so they have to hash
// alike or a look-up would miss.
size_t FakeSystem::NoCaseHash::operator()(std::string_view s) const {
  size_t h = 14695981039346656037u;  // FNV-1a
  // The cast keeps bytes above 0x7F from being sign-extended into the high bits where char is
  // signed.
  for (char c : s) h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211u;
  return h;
}

bool FakeSystem::NoCaseEqual::operator()(std::string_view a, std::string_view b) const {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// The narrow entry wins over the general one: "Kill:42" fails only that pid, "Kill" fails any pid.
// nullopt means the operation goes ahead.
std::optional<Error> FakeSystem::failure(std::string_view op, std::string_view arg) const {
  if (failures_.empty()) return std::nullopt;
  if (auto it = failures_.find(std::string(op) + ":" + std::string(arg)); it != failures_.end()) {
    return Error(it->second);
  }
  if (auto it = failures_.find(std::string(op)); it != failures_.end()) return Error(it->second);
  return std::nullopt;
}

// Replacing a value leaves the stored name spelled as it was first written.
void FakeSystem::put(Key& k, std::string_view name, RegValue value) {
  if (auto it = k.values.find(name); it != k.values.end()) {
    it->second = std::move(value);
  } else {
    k.values.emplace(std::string(name), std::move(value));
  }
}

// Creates a missing key, so only writers use it; readers call keys_.find, otherwise a mere look
// would make the key exist. Parent keys are not created.
FakeSystem::Key& FakeSystem::key(std::string_view path) {
  auto it = keys_.find(path);
  if (it == keys_.end()) it = keys_.emplace(std::string(path), Key{}).first;
  return it->second;
}

// A key with subkeys is refused, and deleting a missing key succeeds.
Error FakeSystem::DeleteKey(std::string_view path) {
  hook("DeleteKey");
  std::lock_guard lock(mu_);
  ++counts_.deleteKeys;
  if (auto err = failure("DeleteKey", path)) return *err;
  // The trailing backslash limits the match to real descendants: for "A", the key "A\B" blocks the
  // deletion and "AB" does not.
  std::string sub = std::string(path) + "\\";
  for (const auto& [name, k] : keys_) {
    if (name.size() > sub.size() &&
        NoCaseEqual{}(std::string_view(name).substr(0, sub.size()), sub)) {
      return Error("Access is denied.");
    }
  }
  if (auto k = keys_.find(path); k != keys_.end()) keys_.erase(k);
  return Error();
}

void FakeSystem::FlushDNS() {
  hook("FlushDNS");
  std::lock_guard lock(mu_);
  ++counts_.flushes;
}

Result<RegValue> FakeSystem::GetValue(std::string_view path, std::string_view name) {
  hook("GetValue");
  std::lock_guard lock(mu_);
  ++counts_.getValues;
  if (auto err = failure("GetValue", path)) return std::unexpected(*err);
  auto k = keys_.find(path);
  // A missing key or value is a normal result, not an error.
  if (k == keys_.end()) return RegValue{};
  auto v = k->second.values.find(name);
  if (v == k->second.values.end()) return RegValue{};
  RegValue out = v->second;
  out.Existed = true;
  // Other kinds are reported as present but without their contents; Stored() still shows them in
  // full.
  if (out.Kind != ValueKind::kString && out.Kind != ValueKind::kNumber) {
    out = RegValue{.Existed = true, .Kind = ValueKind::kOther};
  }
  return out;
}

Error FakeSystem::Kill(uint32_t pid) {
  hook("Kill");
  std::lock_guard lock(mu_);
  // The pid in decimal is the argument to match, as in "Kill:42".
  if (auto err = failure("Kill", std::to_string(pid))) return *err;
  auto it = std::ranges::find(procs_, pid, &Proc::PID);
  if (it == procs_.end()) return Error("The parameter is incorrect.");
  procs_.erase(it);
  counts_.kills.push_back(pid);
  return Error();
}

Result<std::vector<Proc>> FakeSystem::Processes() {
  hook("Processes");
  std::lock_guard lock(mu_);
  counts_.processesRead = true;
  if (auto err = failure("Processes", "")) return std::unexpected(*err);
  return procs_;
}

Result<std::string> FakeSystem::ReadProcessFile(uint32_t pid, std::string_view path,
                                                size_t maxBytes) {
  hook("ReadProcessFile");
  std::lock_guard lock(mu_);
  ++counts_.processFileReads;
  if (auto err = failure("ReadProcessFile", path)) return std::unexpected(*err);
  // Files are found by pid and path together, whereas a forced failure names the path alone and so
  // hits that path for any pid.
  auto it = processFiles_.find({pid, std::string(path)});
  if (it == processFiles_.end()) return std::unexpected(Error("The system cannot find the file."));
  // The limit is inclusive, and a longer file is an error, never a shortened text.
  if (it->second.size() > maxBytes) return std::unexpected(Error("file too large"));
  return it->second;
}

Result<std::string> FakeSystem::ReadHosts() {
  hook("ReadHosts");
  std::lock_guard lock(mu_);
  ++counts_.hostsReads;
  if (auto err = failure("ReadHosts", "")) return std::unexpected(*err);
  // A missing hosts file reads as empty text; Hosts() tells the two apart.
  return hosts_.value_or("");
}

std::vector<std::string> FakeSystem::Resolve(std::string_view host) {
  hook("Resolve");
  std::lock_guard lock(mu_);
  // Recorded in call order, answered or not. An unknown host gives an empty list, which is how a
  // failed look-up is set up.
  counts_.lookups.emplace_back(host);
  auto it = resolve_.find(std::string(host));
  return it == resolve_.end() ? std::vector<std::string>{} : it->second;
}

Error FakeSystem::RestoreValue(std::string_view path, std::string_view name,
                               const RegValue& saved) {
  hook("RestoreValue");
  std::lock_guard lock(mu_);
  ++counts_.restores;
  if (auto err = failure("RestoreValue", path)) return *err;
  // Only a saved string or number is written back, recreating the key if needed. Anything else
  // ends with the value removed and the key kept.
  if (saved.Existed && (saved.Kind == ValueKind::kString || saved.Kind == ValueKind::kNumber)) {
    Key& k = key(path);
    put(k, name,
        RegValue{.Existed = true,
                 .Kind = saved.Kind,
                 .Str = saved.Kind == ValueKind::kString ? saved.Str : "",
                 .Num = saved.Kind == ValueKind::kNumber ? saved.Num : 0});
    return Error();
  }
  // Uses find rather than key(), so removing a value never creates its key.
  if (auto k = keys_.find(path); k != keys_.end()) {
    if (auto v = k->second.values.find(name); v != k->second.values.end()) {
      k->second.values.erase(v);
    }
  }
  return Error();
}

Error FakeSystem::SetList(std::string_view path, std::span<const std::string> items) {
  hook("SetList");
  std::lock_guard lock(mu_);
  ++counts_.setLists;
  if (auto err = failure("SetList", path)) return *err;
  Key& k = key(path);
  // The whole list is replaced: going from three items to two leaves "1" and "2" with no stale
  // "3". An empty list leaves an empty key.
  k.values.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    put(k, std::to_string(i + 1),
        RegValue{.Existed = true, .Kind = ValueKind::kString, .Str = items[i]});
  }
  return Error();
}

Error FakeSystem::SetValue(const Value& v) {
  hook("SetValue");
  std::lock_guard lock(mu_);
  ++counts_.setValues;
  if (auto err = failure("SetValue", v.Path)) return *err;
  Key& k = key(v.Path);
  // Any kind but a string is stored as a number.
  bool text = v.Kind == ValueKind::kString;
  put(k, v.Name,
      RegValue{.Existed = true,
               .Kind = text ? ValueKind::kString : ValueKind::kNumber,
               .Str = text ? v.Str : "",
               .Num = text ? 0 : v.Num});
  return Error();
}

Result<HostsWrite> FakeSystem::WriteHosts(std::string_view text, std::string_view expected) {
  hook("WriteHosts");
  std::lock_guard lock(mu_);
  if (auto err = failure("WriteHosts", "")) return std::unexpected(*err);
  std::string now = hosts_.value_or("");
  // The write needs the current text to begin with what the caller last read. With expected "a",
  // current "ab" and text "x", the result is "xb"; a current "ca" gives kChanged and stays
  // untouched.
  if (!now.starts_with(expected)) return HostsWrite::kChanged;
  // Appended since: kept at the end.
  hosts_ = std::string(text) + now.substr(expected.size());
  ++counts_.hostsWrites;
  return HostsWrite::kWritten;
}

void FakeSystem::SetHosts(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  hosts_ = std::move(text);
}

void FakeSystem::PutValue(std::string_view path, std::string_view name, RegValue value) {
  std::lock_guard lock(mu_);
  Key& k = key(path);
  value.Existed = true;
  put(k, name, std::move(value));
}

void FakeSystem::PutKey(std::string_view path) {
  std::lock_guard lock(mu_);
  key(path);
}

void FakeSystem::SetResolve(std::string_view host, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  resolve_[std::string(host)] = std::move(addresses);
}

void FakeSystem::SetProcesses(std::vector<Proc> procs) {
  std::lock_guard lock(mu_);
  procs_ = std::move(procs);
}

// The pid need not be in the process list.
void FakeSystem::SetProcessFile(uint32_t pid, std::string path, std::string text) {
  std::lock_guard lock(mu_);
  processFiles_[{pid, std::move(path)}] = std::move(text);
}

// Takes "Op" or "Op:argument" and stays in force until ClearFailures; a repeat replaces the
// message.
void FakeSystem::Fail(std::string op, std::string message) {
  std::lock_guard lock(mu_);
  failures_[std::move(op)] = std::move(message);
}

// An empty function removes the hook.
void FakeSystem::OnCall(std::string op, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (fn) {
    hooks_[std::move(op)] = std::move(fn);
  } else {
    hooks_.erase(op);
  }
}

// The callback is copied under the lock and run after its release, so it can call back into this
// object, for instance to change the state the operation is about to see, or replace its own hook.
void FakeSystem::hook(std::string_view op) const {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(op); it != hooks_.end()) fn = it->second;
  }
  if (fn) fn();
}

void FakeSystem::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

std::optional<std::string> FakeSystem::Hosts() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

bool FakeSystem::HasKey(std::string_view path) const {
  std::lock_guard lock(mu_);
  return keys_.contains(path);
}

// Returns the value as stored, with nullopt for a missing key or value, and leaves the counts
// alone.
std::optional<RegValue> FakeSystem::Stored(std::string_view path, std::string_view name) const {
  std::lock_guard lock(mu_);
  auto k = keys_.find(path);
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.values.find(name);
  if (v == k->second.values.end()) return std::nullopt;
  return v->second;
}

std::vector<std::string> FakeSystem::ValueNames(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto k = keys_.find(path);
  if (k == keys_.end()) return out;
  for (const auto& [name, value] : k->second.values) out.push_back(name);
  // Sorted without regard to case, so the result does not hang on the container's order.
  std::ranges::sort(out, [](std::string_view a, std::string_view b) {
    return std::ranges::lexicographical_compare(a, b,
                                                [](char x, char y) { return lower(x) < lower(y); });
  });
  return out;
}

FakeSystem::Counts FakeSystem::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// Clears the counts only; stored state, failures and hooks stay.
void FakeSystem::ResetCounts() {
  std::lock_guard lock(mu_);
  counts_ = Counts{};
}

}  // namespace keldrin::os
