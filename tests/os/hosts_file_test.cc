// The hosts-file writer ended at every step in turn, over this platform's real file operations on
// real files, as a death there would end it: the next read must give back a whole file (the old
// text or the new one) holding every line of the user's, those appended meanwhile included; and
// while a replacement runs, a reader never sees a cut file.
#include "os/hosts_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/base/test_dir.h"
#include "tests/fakes/faulty_hosts_files.h"

namespace keldrin::os {
namespace {

const std::string kUser = "127.0.0.1 localhost\r\n# my own line\r\n10.0.0.5 nas.lan\r\n\r\n";
const std::string kOld = kUser + "# >>> K >>>\r\n0.0.0.0 a.example\r\n# <<< K <<<\r\n";
const std::string kNew =
    kUser + "# >>> K >>>\r\n0.0.0.0 a.example\r\n0.0.0.0 b.example\r\n# <<< K <<<\r\n";

// The k-th line a user appends.
std::string userLine(size_t k) {
  return "10.9.9." + std::to_string(k) + " late-" + std::to_string(k) + ".lan";
}

// Appends as `echo >>` would; false when the file could not be opened (a write in place holds it
// without sharing on Windows).
bool appendLine(const std::filesystem::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return false;
  out << line << "\r\n";
  out.close();
  return !out.fail();
}

struct Appended {
  std::string line;
  size_t beforeStep;  // of the write; one past its last step: after it ended
};

// Whether `text` is the old or the new text with the appended lines somewhere in it, once each;
// lines that `mayLack` allows may be missing.
testing::AssertionResult isWhole(std::string text, const std::vector<Appended>& appended,
                                 const std::function<bool(const Appended&)>& mayLack,
                                 bool newOnly = false) {
  for (const Appended& a : appended) {
    const std::string line = a.line + "\r\n";
    size_t at = text.find(line);
    if (at == std::string::npos) {
      if (mayLack(a)) continue;
      return testing::AssertionFailure()
             << "lost " << a.line << " (appended before step " << a.beforeStep << ")";
    }
    text.erase(at, line.size());
    if (text.find(line) != std::string::npos) {
      return testing::AssertionFailure() << "holds twice " << a.line;
    }
  }
  if (text == kNew || (text == kOld && !newOnly)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "a cut or changed text:\n" << text;
}

bool never(const Appended&) { return false; }

// One folder with the hosts file and the names its writer uses.
class Box {
 public:
  Box() : dir_("keldrin-hostswrite") {
    at = HostsPathsFor(dir_.path() / "etc" / "hosts", dir_.path() / "data" / "hosts.pending");
    std::filesystem::create_directories(at.hosts.parent_path());
    std::ofstream(at.hosts, std::ios::binary) << kOld;
  }
  HostsPaths at;
  const std::unique_ptr<HostsFiles> real = NewHostsFiles();

  // What is left beside the file and in the data folder once a read has finished everything.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& p : {at.old, at.pending}) {
      if (std::filesystem::exists(p)) out.push_back(PathText(p.filename()));
    }
    return out;
  }

 private:
  TestDir dir_;
};

// The ways a write goes: replaced, or written in place where no replacement succeeds (a bind
// mount, a file held without delete sharing).
struct Way {
  const char* name;
  bool inPlace;
};
constexpr Way kWays[] = {{"replaced", false}, {"in place", true}};

FaultyFiles faulty(Box& box, const Way& way) {
  FaultyFiles files(*box.real);
  files.skipSyncs = true;
  if (way.inPlace) files.failing.insert("Replace");
  return files;
}

// The number of steps of the write of kNew over kOld when nothing ends it.
size_t stepsOfWrite(const Way& way) {
  Box box;
  FaultyFiles files = faulty(box, way);
  EXPECT_EQ(WriteHostsFile(files, box.at, kNew, kOld), Result<HostsWrite>(HostsWrite::kWritten));
  return files.Steps().size();
}

// The step of the write's last look at the file; 0 when none.
size_t lastLook(const std::vector<std::string>& steps, const std::string& hostsName) {
  size_t last = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "ReadAll " + hostsName) last = i + 1;
  }
  return last;
}

bool began(const std::vector<std::string>& steps) {
  return std::find(steps.begin(), steps.end(), "WriteAt hosts") != steps.end();
}

TEST(HostsWriteEnded, AtEveryStepWithAUserAppendingAnywhereNothingIsLost) {
  for (const Way& way : kWays) {
    const size_t total = stepsOfWrite(way);
    for (size_t life = 0; life <= total; ++life) {
      // The last round is the write left to run to its end (a line appended makes it longer).
      const bool ends = life == total;
      for (size_t appendAt = 0; appendAt <= life + 1; ++appendAt) {
        const std::string row = std::string(way.name) + ", ended after step " +
                                (ends ? "none" : std::to_string(life)) + " of " +
                                std::to_string(total) + ", a line appended before step " +
                                std::to_string(appendAt);
        Box box;
        std::vector<Appended> appended;
        auto append = [&](size_t step) {
          std::string line = userLine(appended.size());
          if (appendLine(box.at.hosts, line)) appended.push_back({line, step});
        };
        FaultyFiles files = faulty(box, way);
        if (!ends) files.DieAfter(life);
        files.beforeStep = [&](size_t step) {
          if (step == appendAt) append(step);
          // A replacement is seen whole or not at all, by any reader at any moment.
          if (!way.inPlace) {
            EXPECT_TRUE(isWhole(ReadFileBytes(box.at.hosts), appended, [](auto&) { return true; }))
                << row << ", seen before step " << step;
          }
        };
        Result<HostsWrite> wrote = WriteHostsFile(files, box.at, kNew, kOld);
        if (appendAt == life + 1) append(files.Steps().size() + 1);

        const std::vector<std::string> steps = files.Steps();
        const size_t look = lastLook(steps, "hosts");
        // What lands after the last look of a write in place is written over once the write
        // begins: the one window that way has, which a replacement closes.
        auto mayLack = [&](const Appended& a) {
          return way.inPlace && a.beforeStep > look && began(steps);
        };
        FaultyFiles next = faulty(box, way);
        Result<std::string> read = ReadHostsFile(next, box.at);
        ASSERT_TRUE(read.has_value()) << row << ": " << read.error().message();
        EXPECT_TRUE(isWhole(*read, appended, mayLack, ends)) << row;
        EXPECT_EQ(ReadFileBytes(box.at.hosts), *read) << row;
        EXPECT_EQ(box.leftovers(), std::vector<std::string>()) << row;
        if (ends) {
          EXPECT_TRUE(wrote && *wrote == HostsWrite::kWritten)
              << row << ": " << (wrote ? "changed" : wrote.error().message());
        }
      }
    }
    std::cout << way.name << ": " << total << " steps, each a place to end the write\n";
  }
}

// The read that finishes an ended write can itself be ended at every step: the one after it
// still finishes the job.
TEST(HostsWriteEnded, TheReadThatFinishesItCanBeEndedAnywhereToo) {
  for (const Way& way : kWays) {
    const size_t total = stepsOfWrite(way);
    size_t points = 0;
    for (size_t life = 0; life < total; ++life) {
      for (size_t readLife = 0;; ++readLife) {
        const std::string row = std::string(way.name) + ", write ended after step " +
                                std::to_string(life) + ", its read after step " +
                                std::to_string(readLife);
        Box box;
        FaultyFiles files = faulty(box, way);
        files.DieAfter(life);
        (void)WriteHostsFile(files, box.at, kNew, kOld);

        FaultyFiles reader = faulty(box, way);
        reader.DieAfter(readLife);
        const bool readToTheEnd = ReadHostsFile(reader, box.at).has_value();
        FaultyFiles next = faulty(box, way);
        Result<std::string> read = ReadHostsFile(next, box.at);
        ASSERT_TRUE(read.has_value()) << row << ": " << read.error().message();
        EXPECT_TRUE(isWhole(*read, {}, never)) << row;
        EXPECT_EQ(box.leftovers(), std::vector<std::string>()) << row;
        ++points;
        if (readToTheEnd) break;
      }
    }
    std::cout << way.name << ": " << points << " pairs of an ended write and an ended read\n";
  }
}

// A write that keeps failing is tried five times with a wait after each (through the seam: no
// real waiting here) and leaves the file as it was: one that cannot be opened, and one written in
// place on a full disk, whose room is reserved before anything is written.
TEST(HostsWrite, FailedWritesAreRetriedAndLeaveTheFileAsItWas) {
  for (const std::string op : {"OpenInPlace", "Reserve"}) {
    Box box;
    FaultyFiles files(*box.real);
    files.failing = {"Replace", op};
    Result<HostsWrite> wrote = WriteHostsFile(files, box.at, kNew, kOld);
    ASSERT_FALSE(wrote.has_value()) << op;
    EXPECT_EQ(wrote.error().message(), op + " hosts: made to fail");
    EXPECT_EQ(files.sleeps,
              std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(300)))
        << op;
    EXPECT_EQ(std::count(files.Steps().begin(), files.Steps().end(), "WriteAt hosts"), 0) << op;
    FaultyFiles next(*box.real);
    EXPECT_EQ(ReadHostsFile(next, box.at), Result<std::string>(kOld)) << op;
    EXPECT_EQ(box.leftovers(), std::vector<std::string>()) << op;
  }
}

TEST(HostsWrite, AFailureOfAMomentIsOverAfterOneWait) {
  Box box;
  FaultyFiles files(*box.real);
  files.failing = {"Replace", "OpenInPlace"};
  files.onSleep = [&files] { files.failing.clear(); };
  EXPECT_EQ(WriteHostsFile(files, box.at, kNew, kOld), Result<HostsWrite>(HostsWrite::kWritten));
  EXPECT_EQ(files.sleeps.size(), 1u);
  EXPECT_EQ(ReadFileBytes(box.at.hosts), kNew);
}

}  // namespace
}  // namespace keldrin::os
