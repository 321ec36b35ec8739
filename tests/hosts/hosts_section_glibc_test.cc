// The override reading held against glibc's own: each line is put in a hosts file that glibc
// reads as /etc/hosts (bound over it in a mount namespace of its own, with "hosts: files" as the
// only source), and getent asks for the blocked name. Every line that glibc lets through must be
// one that Overrides lists. Needs root for the namespace; skipped without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/hosts_section.h"
#include "sites/sites.h"
#include "tests/base/test_dir.h"

namespace keldrin::hosts {
namespace {

using namespace std::string_view_literals;

constexpr int kNoNamespace = 125;

void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The first address glibc gives for `name` with `hosts` as /etc/hosts: "" when it finds none,
// nullopt when no mount namespace can be made here.
std::optional<std::string> glibcAnswer(const TestDir& dir, std::string_view hosts,
                                       const std::string& name) {
  const std::filesystem::path hostsFile = dir.path() / "hosts";
  const std::filesystem::path nsswitch = dir.path() / "nsswitch.conf";
  writeFile(hostsFile, hosts);
  writeFile(nsswitch, "hosts: files\n");
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the test process may have threads.
    ::close(out[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::execlp("getent", "getent", "ahosts", name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  return answer.substr(0, answer.find_first_of(" \n"));
}

TEST(HostsSectionGlibc, EveryLineGlibcHonoursIsListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const sites::SiteList blocked = {"facebook.com"};
  auto isBlocked = [&](std::string_view host) { return sites::IsBlocked(host, blocked); };
  struct Row {
    std::string_view line;
    const char* name;  // asked for
    bool glibc;        // glibc answers with the line's address
    bool listed;
  } rows[] = {
      {"1.2.3.4 facebook.com#x", "facebook.com", true, true},
      {"1.2.3.4 facebook.com\0"sv, "facebook.com", true, true},
      {"1.2.3.4 facebook.com\0x"sv, "facebook.com", true, true},
      {"1.2.3.4\tFaceBook.COM", "facebook.com", true, true},
      {" \t1.2.3.4 ok.com  www.facebook.com", "www.facebook.com", true, true},
      {"1.2.3.4 ok.com\rfacebook.com", "facebook.com", true, true},
      {"1.2.3.4\vfacebook.com\f", "facebook.com", true, true},
      {"::1 facebook.com", "facebook.com", true, true},
      {"::ffff:1.2.3.4 facebook.com", "facebook.com", true, true},
      {"1.2.3.4 ok.com#facebook.com", "facebook.com", false, false},
      {"1.2.3.4 #facebook.com", "facebook.com", false, false},
      {"1.2.3.4 ok.com\0facebook.com"sv, "facebook.com", false, false},
      {"# 1.2.3.4 facebook.com", "facebook.com", false, false},
      {"0.0.0.0 facebook.com", "facebook.com", false, false},
      {"127.0.0.1 facebook.com", "facebook.com", false, false},
      // Listed although glibc passes them by: other readers (Windows, browsers with a resolver
      // of their own) may drop the trailing dot, take "#" as a comment only at the start of a
      // field, read past a NUL, or end a line at a lone CR.
      {"1.2.3.4 facebook.com.", "facebook.com", false, true},
      {"1.2.3.4 ok.com#x facebook.com", "facebook.com", false, true},
      {"1.2.3.4 ok.com\0 facebook.com"sv, "facebook.com", false, true},
      {"0.0.0.0 ok.com\r1.2.3.4 facebook.com", "facebook.com", false, true},
  };
  TestDir dir("keldrin-glibc");
  for (const Row& row : rows) {
    const std::string shown = testing::PrintToString(std::string(row.line));
    // CR LF endings, as Windows writes them and as glibc reads them (the CR is a blank).
    const std::string text = "127.0.0.1 localhost\r\n" + std::string(row.line) + "\r\n";
    std::optional<std::string> answer = glibcAnswer(dir, text, row.name);
    if (!answer) {
      GTEST_SKIP() << "no mount namespace here";
    }
    const bool honoured = !answer->empty() && *answer != "0.0.0.0" && *answer != "127.0.0.1";
    EXPECT_EQ(honoured, row.glibc) << shown << " answered " << *answer;
    const bool listed = !Overrides(text, isBlocked).empty();
    EXPECT_EQ(listed, row.listed) << shown;
    if (honoured) {
      EXPECT_TRUE(listed) << shown << " gets past the blocking";
    }
  }
}

}  // namespace
}  // namespace keldrin::hosts
