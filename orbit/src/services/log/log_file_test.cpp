/*
 * Tests the line formatter, the size-limited log file and the writer that sends each line to
 * standard output and to the file. The formatter cases pin the stamp, the level texts and the
 * per-second stamp cache under a shifted time zone. The file cases prepare a file on disk, open it
 * with a small limit and trace when a line fits, when a rotation starts the file anew, and how a
 * cut last line is ended. The writer cases check that both outputs get identical lines under many
 * threads, that failures fall back to standard error, and that a stalled pipe never blocks the
 * file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

#include "orbit/services/log.h"

namespace fs = std::filesystem;
using orbit::LogFile;
using orbit::LogOptions;
using orbit::log::Level;

namespace {

using orbit::testing::read_file;
using orbit::testing::TempDir;

// Binary and truncating, so the file holds exactly these bytes, with no line-feed translation,
// before LogFile::open measures its size.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// 2024-03-05 07:08:09 UTC.
constexpr std::time_t kMoment = 1709622489;

// UTC formatter at the fixed moment; the non-ASCII message passes through as plain bytes, and only
// the level text differs between cases.
TEST(LineFormatter, FormatsEveryLevelWithZeroPaddedUtcStamp) {
  orbit::LineFormatter formatter(true);
  const std::pair<Level, const char*> cases[] = {
      {Level::Error, "[2024-03-05][07:08:09][halvenor_desktop_lib::settings][ERROR] сбой\n"},
      {Level::Warn, "[2024-03-05][07:08:09][halvenor_desktop_lib::settings][WARN] сбой\n"},
      {Level::Info, "[2024-03-05][07:08:09][halvenor_desktop_lib::settings][INFO] сбой\n"},
      {Level::Debug, "[2024-03-05][07:08:09][halvenor_desktop_lib::settings][DEBUG] сбой\n"},
      {Level::Trace, "[2024-03-05][07:08:09][halvenor_desktop_lib::settings][TRACE] сбой\n"},
  };
  // Each case formats into a fresh string, because format appends to whatever the string already
  // holds.
  for (const auto& [level, expected] : cases) {
    std::string line;
    formatter.format(line, kMoment, level, "halvenor_desktop_lib::settings", "сбой");
    EXPECT_EQ(line, expected);
  }
}

// The zone is set far from UTC so that a UTC formatter taking the machine zone would show a
// different hour; tzset makes localtime_r see the new TZ.
TEST(LineFormatter, UtcIgnoresTheMachineZoneAndTheStampFollowsTheClock) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  orbit::LineFormatter utc(true);
  std::string line;
  utc.format(line, kMoment, Level::Info, "t", "a");
  // One second later differs from the cached second, so the stamp is built again rather than
  // reused.
  utc.format(line, kMoment + 1, Level::Info, "t", "b");
  // New Year's Eve to New Year's Day: every group rolls over.
  utc.format(line, 1704067199, Level::Info, "t", "c");
  // From 1704067199 to 1704067200 every field rolls over, from 2023-12-31 23:59:59 to 2024-01-01
  // 00:00:00; all four lines accumulate in the same string.
  utc.format(line, 1704067200, Level::Info, "t", "d");
  EXPECT_EQ(line,
            "[2024-03-05][07:08:09][t][INFO] a\n"
            "[2024-03-05][07:08:10][t][INFO] b\n"
            "[2023-12-31][23:59:59][t][INFO] c\n"
            "[2024-01-01][00:00:00][t][INFO] d\n");
  orbit::LineFormatter local(false);
  std::string tokyo;
  local.format(tokyo, kMoment, Level::Info, "t", "a");
  // Local time in that zone is nine hours ahead: 07:08:09 UTC becomes 16:08:09.
  EXPECT_EQ(tokyo, "[2024-03-05][16:08:09][t][INFO] a\n");
  // TZ is restored so that later tests in the process see the machine's own zone.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(LogFile, CreatesTheFolderAndAppendsToAnExistingFile) {
  TempDir dir;
  // Three missing folders above the file; open creates them all before opening.
  fs::path path = dir.path() / "Library" / "Logs" / "id" / "app.log";
  {
    auto file = LogFile::open(path, 100);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE((*file)->write("one\n"));
  }
  auto file = LogFile::open(path, 100);
  ASSERT_TRUE(file);
  // The reopened size comes from fstat: four bytes, and "one\n" already ends with a line feed, so
  // opening adds nothing.
  EXPECT_EQ((*file)->size(), 4u);
  ASSERT_TRUE((*file)->write("two\n"));
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

// What a killed writer left: the piece of a cut last line is the run's last record; it is
// ended with a line feed before the next line is written. A file at the limit or past it is
// started anew first, whatever it ends with.
TEST(LogFile, APieceOfALineAtTheEndIsEndedOnOpeningAndTheSizeRuleComesFirst) {
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  const std::string long_line = std::string(10000, 'l') + "\n";
  constexpr uint64_t kLimit = 20'000;
  struct Case {
    std::string before;
    uint64_t size_at_open;
    std::string after;  // before the next line
  };
  const Case cases[] = {
      {"one\ntwo\n", 8, "one\ntwo\n"},
      {"one\ntw", 7, "one\ntw\n"},
      {"cut first line", 15, "cut first line\n"},
      {long_line + std::string(9000, 'p'), 19002, long_line + std::string(9000, 'p') + "\n"},
      {std::string(9000, 'p'), 9001, std::string(9000, 'p') + "\n"},
      {"", 0, ""},
      // Past the limit with a cut line at its end: started anew, though its whole lines
      // alone would be under the limit.
      {long_line + std::string(10000, 'p'), 0, ""},
      {long_line + long_line, 0, ""},
      // One byte under the limit: the line feed that ends the piece brings it to the limit,
      // and the next line starts the file anew.
      {std::string(kLimit - 1, 'p'), kLimit, ""},
  };
  // Traced against a limit of 20000: "one\ntw" is 6 bytes and ends in 'w', so open adds a line
  // feed (size 7); 10001 + 9000 = 19001 becomes 19002; 10001 + 10000 = 20001 is at least the limit
  // and is rotated to 0; 19999 bytes plus the added line feed reach 20000, and "next\n" (20000 + 5
  // > 20000) rotates before it is written.
  for (const Case& c : cases) {
    write_file(path, c.before);
    auto file = LogFile::open(path, kLimit);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ((*file)->size(), c.size_at_open) << c.before.substr(0, 20);
    ASSERT_TRUE((*file)->write("next\n"));
    EXPECT_EQ(read_file(path), c.after + "next\n") << c.before.substr(0, 20);
  }
}

TEST(LogFile, SizeRuleWithASmallLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string expected;
  };
  // Each "ten" line is ten bytes with its line feed, so two of them fill the limit of 20 exactly,
  // which is allowed because only a sum greater than the limit rotates.
  const std::string ten(9, 'a');  // nine bytes and a line feed
  const Case cases[] = {
      {"fills exactly to the limit", {ten + "\n", ten + "\n"}, ten + "\n" + ten + "\n"},
      {"one byte over starts anew with the line", {ten + "\n", ten + "\n", "b\n"}, "b\n"},
      {"a longer line goes whole into an empty file", {std::string(30, 'x') + "\n"}, std::string(30, 'x') + "\n"},
      {"a longer line after others goes whole into a fresh file",
       {"a\n", std::string(30, 'x') + "\n"},
       std::string(30, 'x') + "\n"},
      {"the line after a longer one starts anew", {std::string(30, 'x') + "\n", "c\n"}, "c\n"},
  };
  // Each case gets its own folder, so no file is left over from the previous case.
  for (const auto& c : cases) {
    TempDir dir;
    fs::path path = dir.path() / "app.log";
    auto file = LogFile::open(path, 20);
    ASSERT_TRUE(file);
    for (const auto& line : c.lines) ASSERT_TRUE((*file)->write(line)) << c.name;
    EXPECT_EQ(read_file(path), c.expected) << c.name;
    // size() counts the bytes written since the last rotation; an over-long line into an empty
    // file leaves it at 31, above the limit.
    EXPECT_EQ((*file)->size(), c.expected.size()) << c.name;
  }
}

TEST(LogFile, TheSizeIsNotMeasuredAgainBetweenWrites) {
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  auto file = LogFile::open(path, 20);
  ASSERT_TRUE(file);
  // The service now counts 11 bytes.
  ASSERT_TRUE((*file)->write("0123456789\n"));
  // Someone else appends: the service does not see it and keeps counting its own bytes.
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "outside\n";
  }
  // 11 + 9 = 20 is not above the limit, so no rotation happens, though the file really holds 28
  // bytes; O_APPEND puts this line after the outside one.
  ASSERT_TRUE((*file)->write("abcdefgh\n"));
  EXPECT_EQ(read_file(path), "0123456789\noutside\nabcdefgh\n");
  EXPECT_EQ((*file)->size(), 20u);
}

TEST(LogFile, ADeletedFileTakesLinesUntilTheSizeRuleCreatesItAgain) {
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  auto file = LogFile::open(path, 20);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("first\n"));
  fs::remove(path);
  // The open descriptor still refers to the unlinked file: 6 + 14 = 20 fits, so these bytes go
  // nowhere visible.
  ASSERT_TRUE((*file)->write("into the void\n"));
  EXPECT_FALSE(fs::exists(path));
  // 20 + 6 is above the limit, so the rotation creates the file at its path again and the new line
  // goes there.
  ASSERT_TRUE((*file)->write("fresh\n"));
  EXPECT_EQ(read_file(path), "fresh\n");
}

TEST(LogFile, TheRealLimitAtStartAndOnTheFirstLineThatDoesNotFit) {
  constexpr uint64_t kLimit = 5'000'000;
  // Just under the limit, exactly at it, and above it: only the first is kept on opening; the
  // other two are started anew by open.
  for (uint64_t start : {kLimit - 1, kLimit, kLimit + 7}) {
    TempDir dir;
    fs::path path = dir.path() / "halvenor-desktop.log";
    // One long whole line (a piece of a line at the end would be taken off on opening).
    write_file(path, std::string(start - 1, 'o') + "\n");
    auto file = LogFile::open(path, kLimit);
    ASSERT_TRUE(file);
    if (start < kLimit) {
      EXPECT_EQ(fs::file_size(path), start);
      // kLimit - 1 plus one byte equals the limit and still fits; the following "next\n" goes over
      // it and starts the file anew.
      ASSERT_TRUE((*file)->write("\n"));  // exactly at the limit: still fits
      EXPECT_EQ(fs::file_size(path), kLimit);
      ASSERT_TRUE((*file)->write("next\n"));
      EXPECT_EQ(read_file(path), "next\n");
    } else {
      EXPECT_EQ(fs::file_size(path), 0u) << start;
      ASSERT_TRUE((*file)->write("first\n"));
      EXPECT_EQ(read_file(path), "first\n");
    }
  }
}

TEST(LogFile, KeepAllMovesTheOldFileAside) {
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  auto file = LogFile::open(path, 10, LogOptions::Rotation::KeepAll);
  ASSERT_TRUE(file);
  // Nine bytes; adding "abc\n" makes 13, above the limit of 10, so the nine-byte file is renamed
  // aside with a UTC time stamp in its name.
  ASSERT_TRUE((*file)->write("12345678\n"));
  ASSERT_TRUE((*file)->write("abc\n"));
  EXPECT_EQ(read_file(path), "abc\n");
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path() != path) {
      ++aside;
      EXPECT_EQ(read_file(entry.path()), "12345678\n");
      // Only the prefix is checked, since the stamp depends on the clock at rotation.
      EXPECT_EQ(entry.path().filename().string().rfind("app_", 0), 0u);
    }
  EXPECT_EQ(aside, 1);
}

TEST(LogFile, AFolderThatCannotBeCreatedFailsTheOpening) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating the folders fails and open returns
  // an error before any log file exists.
  write_file(dir.path() / "plain", "x");
  auto file = LogFile::open(dir.path() / "plain" / "logs" / "app.log", 100);
  EXPECT_FALSE(file);
}

TEST(LogWriter, BothOutputsGetTheSameLinesAndFailuresFallBackToStandardError) {
  TempDir dir;
  fs::path out_path = dir.path() / "stdout";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  auto file = LogFile::open(dir.path() / "app.log", 1000);
  ASSERT_TRUE(file);
  orbit::LogWriter writer(true, out, std::move(*file));
  // A fixed clock makes every stamp 2024-03-05 07:08:09, so the expected lines can be written out
  // in full.
  writer.set_time_source([] { return kMoment; });
  writer.write(Level::Warn, "halvenor_desktop_lib::settings", "настройки не сохранились: x");
  writer.write(Level::Info, "halvenor_desktop_lib", "b");
  std::string expected =
      "[2024-03-05][07:08:09][halvenor_desktop_lib::settings][WARN] настройки не сохранились: x\n"
      "[2024-03-05][07:08:09][halvenor_desktop_lib][INFO] b\n";
  EXPECT_EQ(read_file(out_path), expected);
  EXPECT_EQ(read_file(dir.path() / "app.log"), expected);
  ::close(out);

  // A standard output that refuses writes: the fallback names the message and the error,
  // and the file still gets the line.
  int refusing = ::open("/dev/null", O_RDONLY);
  // The output opened read-only makes each write fail with EBADF; its text is what the fallback
  // must name.
  auto file2 = LogFile::open(dir.path() / "second.log", 1000);
  ASSERT_TRUE(file2);
  orbit::LogWriter broken(true, refusing, std::move(*file2));
  testing::internal::CaptureStderr();
  broken.write(Level::Error, "orbit::updater", "feed unreachable");
  std::string err = testing::internal::GetCapturedStderr();
  ::close(refusing);
  EXPECT_EQ(err.rfind("Error performing logging.", 0), 0u) << err;
  EXPECT_NE(err.find("feed unreachable"), std::string::npos);
  EXPECT_NE(err.find("Bad file descriptor"), std::string::npos);
  // The failure on standard output does not stop the same line from reaching the file.
  EXPECT_NE(read_file(dir.path() / "second.log").find("feed unreachable"), std::string::npos);
}

TEST(LogWriter, LinesFromManyThreadsNeverInterleaveAndKeepOneOrder) {
  TempDir dir;
  fs::path out_path = dir.path() / "stdout";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  auto file = LogFile::open(dir.path() / "app.log", 100'000'000);
  ASSERT_TRUE(file);
  orbit::LogWriter writer(true, out, std::move(*file));
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread's message has its own length and letter, so a line torn or mixed with another
      // thread's shows up in the checks below.
      std::string message = "thread " + std::to_string(t) + " " + std::string(50 + t * 13, 'a' + t);
      for (int i = 0; i < kLines; ++i) writer.write(Level::Info, "bench", message);
    });
  for (auto& thread : threads) thread.join();
  ::close(out);
  std::string a = read_file(out_path);
  // Equal content in one order shows that each line went to both outputs under one lock, in the
  // same order.
  EXPECT_EQ(a, read_file(dir.path() / "app.log"));
  std::istringstream lines(a);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto pos = line.find("[bench][INFO] thread ");
    // The stamp "[YYYY-MM-DD][HH:MM:SS]" is 22 characters; "[bench][INFO] thread " is 21 more, so
    // the thread digit is at pos + 21 and the letters start at pos + 23.
    ASSERT_EQ(pos, 22u) << line;
    int t = line[pos + 21] - '0';
    EXPECT_EQ(line.substr(pos + 23), std::string(50 + t * 13, 'a' + t));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A pipe that nobody reads: the writer never waits for it, the file gets every line, the
// pipe holds whole lines only, and the pipe itself stays blocking for those who share it.
TEST(LogWriter, StandardOutputThatNobodyReadsNeverHoldsUpTheFile) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto file = LogFile::open(dir.path() / "app.log", 100'000'000);
  ASSERT_TRUE(file);
  orbit::LogWriter writer(true, ends[1], std::move(*file));
  writer.set_time_source([] { return kMoment; });
  constexpr int kLines = 5000;  // about 400 KB, six times what the pipe holds
  const std::string message(40, 'x');
  std::thread writing([&] {
    for (int i = 0; i < kLines; ++i) writer.write(Level::Info, "orbit", message + " " + std::to_string(i));
  });
  // A writer that waits for the reader would never get here.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits up to 20 seconds for the last line to appear in the file.
  while (read_file(dir.path() / "app.log").find(" " + std::to_string(kLines - 1) + "\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // On a timeout the pipe is drained without blocking so that a stuck writer can finish and the
  // thread can be joined before the test fails.
  if (read_file(dir.path() / "app.log").find(" " + std::to_string(kLines - 1) + "\n") == std::string::npos) {
    char drain[65536];
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    while (::read(ends[0], drain, sizeof drain) > 0) {
    }
    writing.join();
    FAIL() << "the writer waited for standard output";
  }
  writing.join();
  std::istringstream logged(read_file(dir.path() / "app.log"));
  int lines = 0;
  for (std::string line; std::getline(logged, line);) ++lines;
  EXPECT_EQ(lines, kLines);

  // The write end's own flags stay blocking, so whatever lets the writer skip a full pipe does not
  // change the descriptor that others share.
  EXPECT_EQ(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0) << "the shared pipe was made non-blocking";
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  std::string piped;
  char buffer[65536];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<size_t>(n));
  ASSERT_FALSE(piped.empty());
  // The pipe holds less than the file, so some lines were left off standard output rather than
  // waited for.
  EXPECT_LT(piped.size(), read_file(dir.path() / "app.log").size());
  // The pipe ends with a line feed, so no line was cut partway when the pipe filled up.
  EXPECT_EQ(piped.back(), '\n');
  std::istringstream in_pipe(piped);
  for (std::string line; std::getline(in_pipe, line);)
    EXPECT_EQ(line.rfind("[2024-03-05][07:08:09][orbit][INFO] " + message + " ", 0), 0u) << line;
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
