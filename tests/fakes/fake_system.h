// An in-memory System for tests: a hosts text, a registry of keys and values, a process list and
// a resolver table. It records what the engine did (writes, flushes, look-ups, kills) so tests
// assert on outcomes, and can make any operation fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/system.h"

namespace keldrin::os {

class FakeSystem : public System {
 public:
  // --- System ---
  Error DeleteKey(std::string_view path) override;
  void FlushDNS() override;
  Result<RegValue> GetValue(std::string_view path, std::string_view name) override;
  Error Kill(uint32_t pid) override;
  Result<std::vector<Proc>> Processes() override;
  Result<std::string> ReadProcessFile(uint32_t pid, std::string_view path,
                                      size_t maxBytes) override;
  Result<std::string> ReadHosts() override;
  std::vector<std::string> Resolve(std::string_view host) override;
  Error RestoreValue(std::string_view path, std::string_view name, const RegValue& saved) override;
  Error SetList(std::string_view path, std::span<const std::string> items) override;
  Error SetValue(const Value& v) override;
  Result<HostsWrite> WriteHosts(std::string_view text, std::string_view expected) override;

  // --- Set-up ---
  // nullopt: the hosts file does not exist.
  void SetHosts(std::optional<std::string> text);
  // Puts a value in place as someone else would (any kind; kOther stands for every type that
  // is neither text nor number), creating the key.
  void PutValue(std::string_view path, std::string_view name, RegValue value);
  void PutKey(std::string_view path);
  void SetResolve(std::string_view host, std::vector<std::string> addresses);
  void SetProcesses(std::vector<Proc> procs);
  // A file as process `pid` finds it at `path` (relative or not, as given).
  void SetProcessFile(uint32_t pid, std::string path, std::string text);
  // Makes an operation fail with `message` until cleared: `op` is the method name ("ReadHosts",
  // "SetList", ...), optionally followed by ":" and its first argument to fail only that call
  // ("SetList:SOFTWARE\Policies\Chromium\URLBlocklist").
  void Fail(std::string op, std::string message);
  void ClearFailures();
  // Runs `hook` at the start of every call of `op` (a method name), before the call does
  // anything: a test holds a pass there, a benchmark makes a call slow. An empty hook clears it.
  void OnCall(std::string op, std::function<void()> hook);

  // --- Inspection ---
  std::optional<std::string> Hosts() const;
  bool HasKey(std::string_view path) const;
  // The value as stored, or nullopt.
  std::optional<RegValue> Stored(std::string_view path, std::string_view name) const;
  // Value names of a key, as first written, in ascending order regardless of case.
  std::vector<std::string> ValueNames(std::string_view path) const;

  struct Counts {
    int hostsReads = 0;
    int hostsWrites = 0;  // that wrote: not those that failed or found the file changed
    int flushes = 0;
    int getValues = 0;
    int setValues = 0;
    int setLists = 0;
    int deleteKeys = 0;
    int restores = 0;
    std::vector<std::string> lookups;  // hosts passed to Resolve, in order
    std::vector<uint32_t> kills;       // pids killed, in order
    int processFileReads = 0;
    bool processesRead = false;
  };
  Counts counts() const;
  void ResetCounts();

 private:
  // Registry names compare without regard to ASCII case. Both are transparent, so look-ups take
  // a string_view without a copy.
  struct NoCaseHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct NoCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  template <typename T>
  using NoCaseMap = std::unordered_map<std::string, T, NoCaseHash, NoCaseEqual>;
  struct Key {
    NoCaseMap<RegValue> values;  // by name as first written
  };

  // The error for op(arg) when one is set. Requires mu_.
  std::optional<Error> failure(std::string_view op, std::string_view arg) const;
  // Runs the hook set for op, if any, without holding mu_.
  void hook(std::string_view op) const;
  Key& key(std::string_view path);  // creates. Requires mu_.
  static void put(Key& k, std::string_view name, RegValue value);

  mutable std::mutex mu_;  // guards everything below
  std::optional<std::string> hosts_;
  NoCaseMap<Key> keys_;  // by path as first written
  std::map<std::string, std::vector<std::string>> resolve_;
  std::vector<Proc> procs_;
  std::map<std::pair<uint32_t, std::string>, std::string> processFiles_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::function<void()>, std::less<>> hooks_;
  Counts counts_;
};

}  // namespace keldrin::os
