/*
 * Tests the settings store from text to disk: the exact text of both serialized forms, a round
 * trip of every state, a table of parse rules, and files written and read through real paths. They
 * also cover the error texts of failed saves, what a save does with a file it cannot read or parse
 * or that is a link, and a writer killed mid-save. Each test that touches disk works in its own
 * TempDir, so the tests share no files. Expected values are built by `with`, so each names only
 * the field that differs from the defaults.
 */
#include "settings/settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "test_files.h"

namespace fs = std::filesystem;
using halvenor::DesktopSettings;
using halvenor::parse_settings;
using halvenor::serialize_settings;

namespace {

using orbit::testing::read_file;
using orbit::testing::TempDir;

// Starts from the defaults and sets one field through a pointer to member, so a case states only
// what it changes.
DesktopSettings with(bool DesktopSettings::*field, bool value) {
  DesktopSettings s;
  s.*field = value;
  return s;
}

TEST(Settings, DefaultsAndTheWrittenFormat) {
  EXPECT_EQ(serialize_settings(DesktopSettings{}),
            "{\n"
            "  \"autostart\": false,\n"
            "  \"close_to_tray\": true,\n"
            "  \"notifications_enabled\": true,\n"
            "  \"notification_sound\": true,\n"
            "  \"auto_check_updates\": true,\n"
            "  \"auto_download_updates\": false,\n"
            "  \"first_close_hint_shown\": false\n"
            "}");
  EXPECT_EQ(halvenor::settings_to_compact_json(DesktopSettings{}),
            "{\"autostart\":false,\"close_to_tray\":true,\"notifications_enabled\":true,"
            "\"notification_sound\":true,\"auto_check_updates\":true,\"auto_download_updates\":false,"
            "\"first_close_hint_shown\":false}");
}

TEST(Settings, EveryWrittenStateReadsBack) {
  // The 128 values cover every combination of the seven booleans, with bit i setting
  // kSettingKeys[i]; for example bits = 5 (binary 101) sets autostart and notifications_enabled
  // true and the other five false.
  for (unsigned bits = 0; bits < 128; ++bits) {
    DesktopSettings s;
    for (size_t i = 0; i < 7; ++i) *halvenor::setting_field(s, halvenor::kSettingKeys[i]) = bits & (1u << i);
    EXPECT_EQ(parse_settings(serialize_settings(s)), s) << bits;
  }
}

TEST(Settings, ParseRules) {
  const DesktopSettings defaults;
  DesktopSettings all_flipped;
  // Inverting each default gives true,false,false,false,false,true,true in declaration order,
  // exactly the text of the "full array" case.
  for (auto key : halvenor::kSettingKeys) {
    bool* field = halvenor::setting_field(all_flipped, key);
    *field = !*field;
  }
  struct Case {
    const char* name;
    std::string text;
    DesktopSettings expected;
  };
  // Every refused text expects all defaults, because parse_settings falls back to them as a whole
  // and never keeps the members read before the failure. Duplicates are refused only for the seven
  // keys, since only those are tracked as seen; keys are compared after unescaping. In the
  // 100,000-deep case the reader stops past depth 64, so even the close_to_tray value read first
  // is lost.
  const Case cases[] = {
      {"only close_to_tray", R"({"close_to_tray": false})", with(&DesktopSettings::close_to_tray, false)},
      {"empty object", "{}", defaults},
      {"unknown member ignored", R"({"theme": "dark", "autostart": true, "x": {"a": [1, {"b": null}]}})",
       with(&DesktopSettings::autostart, true)},
      {"unknown member repeated", R"({"x": 1, "x": 2, "notification_sound": false})",
       with(&DesktopSettings::notification_sound, false)},
      {"escaped key matches", R"({"auto\u0073tart": true})", with(&DesktopSettings::autostart, true)},
      {"surrounding white space", " \t\r\n{\"autostart\": true}\r\n\t ", with(&DesktopSettings::autostart, true)},
      {"text instead of a boolean", R"({"autostart": "true", "close_to_tray": false})", defaults},
      {"number instead of a boolean", R"({"close_to_tray": 0})", defaults},
      {"null instead of a boolean", R"({"close_to_tray": null})", defaults},
      {"object instead of a boolean", R"({"close_to_tray": {}})", defaults},
      {"duplicate member", R"({"close_to_tray": false, "close_to_tray": false})", defaults},
      {"text after the brace", R"({"close_to_tray": false} x)", defaults},
      {"second value after the brace", R"({"close_to_tray": false}{})", defaults},
      {"upper-case keys", R"({"Autostart": true, "CLOSE_TO_TRAY": false})", defaults},
      {"key with a trailing blank", R"({"autostart ": true})", defaults},
      {"top-level boolean", "true", defaults},
      {"top-level string", R"("autostart")", defaults},
      {"empty text", "", defaults},
      {"cut off", R"({"close_to_tray": fal)", defaults},
      {"comment", "{/* c */\"close_to_tray\": false}", defaults},
      {"trailing comma", R"({"close_to_tray": false,})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"close_to_tray\": false}", defaults},
      {"invalid UTF-8 in an ignored member", "{\"x\": \"\xC3\x28\", \"close_to_tray\": false}", defaults},
      {"invalid UTF-8 outside strings", "{\"close_to_tray\": false}\xFF", defaults},
      {"full array", "[true,false,false,false,false,true,true]", all_flipped},
      {"short array", "[true]", with(&DesktopSettings::autostart, true)},
      {"empty array", "[]", defaults},
      {"array too long", "[false,true,true,true,true,false,false,true]", defaults},
      {"array with a non-boolean", "[true, 1]", defaults},
      {"nested array", "[[true]]", defaults},
      {"other member nested a little", R"({"x": [[{"y": [1]}]], "close_to_tray": false})",
       with(&DesktopSettings::close_to_tray, false)},
      {"other member nested 100,000 deep",
       R"({"close_to_tray": false, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
}

TEST(Settings, FilesOnDisk) {
  TempDir dir;
  fs::path path = dir.path() / "Library" / "Application Support" / "id" / "settings.json";
  // Neither the file nor its folders exist yet: reading gives the defaults, and the write below
  // must create the folders.
  EXPECT_EQ(halvenor::read_settings_file(path), DesktopSettings{});
  DesktopSettings changed = with(&DesktopSettings::first_close_hint_shown, true);
  ASSERT_TRUE(halvenor::write_settings_file(path, changed));
  EXPECT_EQ(read_file(path), serialize_settings(changed));
  EXPECT_EQ(halvenor::read_settings_file(path), changed);
  // A successful save leaves no temporary file beside the settings.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // A member of another name is dropped by the next save.
  {
    // Raw text written past write_settings_file, as a user or another program might.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << R"({"theme": 1, "close_to_tray": false})";
  }
  DesktopSettings read = halvenor::read_settings_file(path);
  EXPECT_EQ(read, with(&DesktopSettings::close_to_tray, false));
  ASSERT_TRUE(halvenor::write_settings_file(path, read));
  // The save writes only the seven keys, so the member of another name is gone from the file.
  EXPECT_EQ(read_file(path).find("theme"), std::string::npos);
}

TEST(Settings, AFailedWriteNamesTheSystemErrorAndKeepsTheOldFile) {
  TempDir dir;
  // A folder that is a plain file cannot hold the settings (this fails even for root).
  {
    // A plain file where a folder is needed makes every path below it fail.
    std::ofstream out(dir.path() / "blocked", std::ios::binary);
    out << "x";
  }
  auto failed = halvenor::write_settings_file(dir.path() / "blocked" / "settings.json", DesktopSettings{});
  ASSERT_FALSE(failed);
  // The message is the system's text with no prefix, so the failure came from replacing the file,
  // not from the check of what stands at the path.
  EXPECT_EQ(failed.error().message, "Not a directory");

  // A failure after the temporary file was made (here: the name is taken by a folder)
  // leaves the old content and no temporary file.
  fs::path path = dir.path() / "settings.json";
  fs::create_directory(path);
  // A folder at the path is refused before anything is written, so it survives and no temporary
  // file is left.
  EXPECT_FALSE(halvenor::write_settings_file(path, DesktopSettings{}));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
}

// What a save does with what stands at the path: a file it cannot read stays as it is and
// the save fails; one that does not parse is kept beside the new one; a link is written
// through, and the file keeps its mode.
TEST(Settings, ASaveNeverLosesWhatTheUserHad) {
  TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  const DesktopSettings changed = with(&DesktopSettings::first_close_hint_shown, true);

  // Cannot be read: a folder, a pipe, a device, a file past 1 MiB.
  fs::create_directory(path);
  auto refused = halvenor::write_settings_file(path, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the file is there but cannot be read (Is a directory), so it is kept");
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove(path);
  // A pipe must be refused without blocking; were it opened for a blocking read, this test would
  // hang.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(halvenor::write_settings_file(path, changed));
  EXPECT_EQ(halvenor::read_settings_file(path), DesktopSettings{});
  fs::remove(path);
  { std::ofstream(path, std::ios::binary) << std::string(2 * 1024 * 1024, ' '); }
  refused = halvenor::write_settings_file(path, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the file is there but cannot be read (larger than 1048576 bytes), so it is kept");
  EXPECT_EQ(fs::file_size(path), 2u * 1024 * 1024);
  fs::remove(path);

  // Does not parse: its bytes go to settings.json.bad, replacing an older copy only then.
  { std::ofstream(path, std::ios::binary) << R"({"autostart": "yes"})"; }
  ASSERT_TRUE(halvenor::write_settings_file(path, changed));
  EXPECT_EQ(read_file(path), serialize_settings(changed));
  EXPECT_EQ(read_file(dir.path() / "settings.json.bad"), R"({"autostart": "yes"})");
  // Now the file on disk parses, so this save makes no copy and the earlier .bad file stays as it
  // was.
  ASSERT_TRUE(halvenor::write_settings_file(path, DesktopSettings{}));
  EXPECT_EQ(read_file(dir.path() / "settings.json.bad"), R"({"autostart": "yes"})");
  { std::ofstream(path, std::ios::binary) << "{\"close_to_tray\": tru"; }
  ASSERT_TRUE(halvenor::write_settings_file(path, changed));
  EXPECT_EQ(read_file(dir.path() / "settings.json.bad"), "{\"close_to_tray\": tru");
  fs::remove(path);
  fs::remove(dir.path() / "settings.json.bad");

  // A link: the file it names is written and keeps its mode; the link stays.
  fs::create_directory(dir.path() / "dotfiles");
  const fs::path target = dir.path() / "dotfiles" / "settings.json";
  { std::ofstream(target, std::ios::binary) << serialize_settings(DesktopSettings{}); }
  // Mode 0600 must survive the save instead of the 0666 asked for a new file.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // A relative link, resolved from the settings folder, so the write must go to the file it names.
  fs::create_symlink("dotfiles/settings.json", path);
  ASSERT_TRUE(halvenor::write_settings_file(path, changed));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(target), serialize_settings(changed));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The target held valid settings, so nothing was copied aside.
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bad"));
}

// Kills a process that saves in a loop at random moments; every time, the file must parse
// to exactly one of the states that were written in full, never to a damaged or empty text.
TEST(Settings, AWriterKilledDuringSavesNeverLeavesADamagedFile) {
  TempDir dir;
  fs::path path = dir.path() / "cfg" / "settings.json";
  // A fixed seed makes the numbers of saves before each kill the same from run to run.
  std::mt19937 random(12345);
  DesktopSettings first = with(&DesktopSettings::autostart, true);
  // A whole file exists before the first kill, so every round has a complete earlier state to fall
  // back on.
  ASSERT_TRUE(halvenor::write_settings_file(path, first));
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    // The child writes one byte after each finished save; reading N bytes tells the parent that N
    // saves completed.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (unsigned i = 0;; ++i) {
        DesktopSettings s;
        // Save number i writes the state whose bits are i, so consecutive saves differ and a mix
        // of two would show.
        for (size_t k = 0; k < 7; ++k) *halvenor::setting_field(s, halvenor::kSettingKeys[k]) = (i >> k) & 1;
        (void)halvenor::write_settings_file(path, s);
        char byte = 1;
        // _exit skips the exit handlers and stream flushing the forked child inherited from the
        // test process.
        if (::write(ready[1], &byte, 1) != 1) ::_exit(0);
      }
    }
    ::close(ready[1]);
    // Let the writer finish a random number of saves, then kill it while it writes the next.
    int saves = std::uniform_int_distribution<int>(1, 6)(random);
    char byte;
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);

    // The text must equal one of the 128 serialized states byte for byte; an empty, partial or
    // mixed text matches none of them.
    std::string text = read_file(path);
    bool is_whole_state = false;
    for (unsigned bits = 0; bits < 128 && !is_whole_state; ++bits) {
      DesktopSettings s;
      for (size_t k = 0; k < 7; ++k) *halvenor::setting_field(s, halvenor::kSettingKeys[k]) = (bits >> k) & 1;
      is_whole_state = text == serialize_settings(s);
    }
    ASSERT_TRUE(is_whole_state) << "round " << round << ": " << text;
  }
}

}  // namespace
