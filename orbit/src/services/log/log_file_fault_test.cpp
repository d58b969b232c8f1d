// The log file under SIGKILL: a writer killed at any moment, rotations included, leaves a
// log of lines each of which is a written line or its first part, and whose last line is
// ended, as the next run continues it. (A write that crosses a page of the file can be cut by
// the kill; the next run's open ends the piece with a line feed.)
#include <gtest/gtest.h>

#include <string>

#include "kill_loop.h"
#include "orbit/services/log.h"
#include "test_files.h"

namespace {

using orbit::testing::read_file;
using orbit::testing::TempDir;

constexpr uint64_t kLimit = 16 * 1024;

// Line n: "<n> <length>" padded with "x" to its length, line feed included. The lengths vary
// so that rotations fall at every position.
std::string line_of(unsigned long n) {
  const size_t length = 40 + (n * 7919) % 3000;
  std::string line = std::to_string(n) + " " + std::to_string(length) + " ";
  line.resize(length - 1, 'x');
  line.push_back('\n');
  return line;
}

TEST(LogFileFaults, AWriterKilledAtAnyMomentLeavesWholeLines) {
  TempDir dir;
  const auto path = dir.path() / "halvenor-desktop.log";
  ASSERT_TRUE(orbit::LogFile::open(path, kLimit, orbit::LogOptions::Rotation::KeepOne).ok());

  orbit::testing::kill_repeatedly(
      500, std::chrono::microseconds(2000),
      [&](unsigned long n) {
        static std::unique_ptr<orbit::LogFile> file = [&] {
          auto opened = orbit::LogFile::open(path, kLimit, orbit::LogOptions::Rotation::KeepOne);
          if (!opened) ::_exit(2);
          return std::move(*opened);
        }();
        if (!file->write(line_of(n))) ::_exit(3);
      },
      [&](int round) {
        // The file is never missing, not even between deleting the full file and starting
        // the new one.
        if (!std::filesystem::exists(path)) {
          ADD_FAILURE() << "round " << round << ": no log file";
          return false;
        }
        // The next run opens the file before it writes.
        if (!orbit::LogFile::open(path, kLimit, orbit::LogOptions::Rotation::KeepOne)) {
          ADD_FAILURE() << "round " << round << ": the next run cannot open the log";
          return false;
        }
        const std::string text = read_file(path);
        EXPECT_LE(text.size(), kLimit) << "round " << round;
        if (!text.empty() && text.back() != '\n') {
          ADD_FAILURE() << "round " << round << ": the last line is cut: " << text.substr(text.rfind('\n') + 1, 40);
          return false;
        }
        for (size_t at = 0; at < text.size();) {
          const size_t end = text.find('\n', at);
          const std::string line = text.substr(at, end + 1 - at);
          const size_t blank = line.find(' ');
          const unsigned long n = std::stoul(line.substr(0, blank));
          const std::string whole = line_of(n);
          const bool piece = line.size() < whole.size() && whole.compare(0, line.size() - 1, line, 0, line.size() - 1) == 0;
          if (line != whole && !piece) {
            ADD_FAILURE() << "round " << round << ": a damaged line at byte " << at;
            return false;
          }
          at = end + 1;
        }
        return true;
      });
}

}  // namespace
