// The hosts file and the browsers' policy keys, watched by the system: ReadDirectoryChangesW on
// the hosts file's folder (a file replaced by a rename is a new file, so the folder is what stays
// watched) and RegNotifyChangeKeyValue on HKLM\SOFTWARE\Policies with its whole subtree. The
// thread sleeps in WaitForMultipleObjects until a change or the stop.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "os/change_watch.h"
#include "platform/windows/hosts_win.h"
#include "platform/windows/win.h"

namespace keldrin::os {
namespace {

namespace win = platform::win;

struct CloseKey {
  void operator()(HKEY h) const { RegCloseKey(h); }
};
using Key = win::Unique<HKEY, CloseKey>;

class WindowsWatch final : public ChangeWatch {
 public:
  WindowsWatch(win::Handle folder, Key policies, std::wstring hostsName,
               std::function<void()> onChange)
      : folder_(std::move(folder)),
        policies_(std::move(policies)),
        hostsName_(std::move(hostsName)),
        onChange_(std::move(onChange)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WindowsWatch() override {
    SetEvent(stop_.get());
    thread_.join();
    // A read still pending writes into buffer_: let it end before the buffer goes.
    if (folder_) {
      CancelIoEx(folder_.get(), &overlapped_);
      DWORD ignored = 0;
      GetOverlappedResult(folder_.get(), &overlapped_, &ignored, TRUE);
    }
  }

  void Refresh() override {}  // both are watched from the start

 private:
  bool readFolder() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = folderEvent_.get();
    return ReadDirectoryChangesW(folder_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()),
                                 FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                     FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_ATTRIBUTES,
                                 nullptr, &overlapped_, nullptr) != FALSE;
  }
  bool watchKey() {
    return RegNotifyChangeKeyValue(policies_.get(), TRUE,
                                   REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                   keyEvent_.get(), TRUE) == ERROR_SUCCESS;
  }
  // Whether the changes the folder read brought name the hosts file (or were too many to tell).
  bool hostsChanged(DWORD bytes) {
    if (bytes == 0) return true;  // the buffer overflowed: anything may have changed
    for (size_t at = 0;;) {
      auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buffer_.data() + at);
      std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (CompareStringOrdinal(name.data(), static_cast<int>(name.size()), hostsName_.c_str(), -1,
                               TRUE) == CSTR_EQUAL) {
        return true;
      }
      if (info->NextEntryOffset == 0) return false;
      at += info->NextEntryOffset;
    }
  }

  void run() {
    bool folderOn = folder_ && readFolder();
    bool keyOn = policies_ && watchKey();
    for (;;) {
      std::vector<HANDLE> waits = {stop_.get()};
      if (folderOn) waits.push_back(folderEvent_.get());
      if (keyOn) waits.push_back(keyEvent_.get());
      DWORD which =
          WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (which == WAIT_OBJECT_0 || which >= WAIT_OBJECT_0 + waits.size()) return;
      HANDLE fired = waits[which - WAIT_OBJECT_0];
      bool ours = false;
      if (fired == folderEvent_.get()) {
        DWORD bytes = 0;
        ours =
            !GetOverlappedResult(folder_.get(), &overlapped_, &bytes, FALSE) || hostsChanged(bytes);
        folderOn = readFolder();
      } else {
        ours = true;
        keyOn = watchKey();
      }
      if (ours) onChange_();
    }
  }

  win::Handle folder_;
  Key policies_;
  const std::wstring hostsName_;
  const std::function<void()> onChange_;
  win::Handle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win::Handle folderEvent_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win::Handle keyEvent_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  OVERLAPPED overlapped_{};
  // The records must start DWORD-aligned: heap memory is, whatever the vector's own alignment.
  std::vector<BYTE> buffer_ = std::vector<BYTE>(16384);
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> WatchChanges(std::function<void()> onChange) {
  std::filesystem::path hosts = platform::HostsPath();
  win::Handle folder(CreateFileW(hosts.parent_path().c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                 nullptr));
  Error folderError = folder ? Error() : win::LastError("watch the hosts folder");
  HKEY raw = nullptr;
  LSTATUS opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies", 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_NOTIFY | KEY_WOW64_64KEY, nullptr,
                                   &raw, nullptr);
  Key policies(opened == ERROR_SUCCESS ? raw : nullptr);
  if (!folder && !policies) {
    return std::unexpected(Error(folderError.message() + "; " +
                                 win::WinError("watch the policy keys", opened).message()));
  }
  return std::make_unique<WindowsWatch>(std::move(folder), std::move(policies),
                                        hosts.filename().wstring(), std::move(onChange));
}

}  // namespace keldrin::os
