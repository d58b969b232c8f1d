/*
 * Tests the three routines of the restart path. bundle_of_executable judges whether a folder is a
 * bundle from the path's shape and a Contents/Info.plist file. read_bundle_executable takes
 * CFBundleExecutable from that property list with an XML parser. relaunch_from_bundle chains the
 * two and starts the named program in a new session. Every bundle is built in a TempDir with
 * make_fake_bundle, so each test works only inside its own scratch folder. The relaunch tests
 * start a real shell script and learn what it received by polling for a file the script writes.
 */
#include "orbit/restart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_signals.h"
#include "testing/fixtures.h"

namespace orbit {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An update replaces the whole bundle folder, so a folder that merely resembles a bundle
// must never count as one.
TEST(BundleOfExecutable, IsAFolderWhoseContentsHoldsInfoPlistAndTheExecutablesFolderMacOS) {
  TempDir dir;
  const fs::path d = dir.path();
  testing::make_fake_bundle(d / "Halvenor.app", "halvenor", "");
  testing::make_fake_bundle(d / "My Apps" / "Halvenor.app", "halvenor", "");
  // Folders of the user's that look like a bundle from a distance.
  testing::make_fake_bundle(d / "u", "halvenor", "");
  // u is a complete fake bundle, but the tested executable sits in MacOSX, and that parent name
  // fails the exact "MacOS" match even though Contents/Info.plist exists.
  fs::create_directories(d / "u" / "Contents" / "MacOSX");
  // For Halvenor.app/Contents/MacOS/bin/tool the parent folder is bin, so the match fails although
  // a real bundle lies two levels higher.
  fs::create_directories(d / "Halvenor.app" / "Contents" / "MacOS" / "bin");
  // The shape matches but Contents/Info.plist is absent, so only the file check can reject it.
  fs::create_directories(d / "noplist.app" / "Contents" / "MacOS");
  fs::create_directories(d / "dirplist.app" / "Contents" / "MacOS");
  // Info.plist exists but is a folder, and is_regular_file is false for it.
  fs::create_directories(d / "dirplist.app" / "Contents" / "Info.plist");
  // The name match is case-sensitive: contents does not pass for Contents, even with a plist
  // present.
  fs::create_directories(d / "lower.app" / "contents" / "MacOS");
  testing::write_file(d / "lower.app" / "contents" / "Info.plist", "<plist/>");
  // bundle holds the expected result; nullopt means the path must not count as a bundle.
  struct Case {
    fs::path executable;
    std::optional<fs::path> bundle;
  };
  // For the last three paths the bundle candidate is empty or has an empty filename. For example,
  // /Contents/MacOS/halvenor gives "/" as the bundle, whose filename is empty, and bare halvenor
  // gives an empty macos folder.
  const Case cases[] = {
      {d / "Halvenor.app/Contents/MacOS/halvenor", d / "Halvenor.app"},
      {d / "My Apps/Halvenor.app/Contents/MacOS/halvenor", d / "My Apps/Halvenor.app"},
      // The executable need not exist yet: only the bundle's own shape counts.
      {d / "Halvenor.app/Contents/MacOS/other", d / "Halvenor.app"},
      {d / "u/Contents/MacOSX/halvenor-desktop", std::nullopt},
      {d / "Halvenor.app/Contents/MacOS/bin/tool", std::nullopt},
      {d / "noplist.app/Contents/MacOS/halvenor", std::nullopt},
      {d / "dirplist.app/Contents/MacOS/halvenor", std::nullopt},
      {d / "lower.app/contents/MacOS/halvenor", std::nullopt},
      {"/usr/bin/halvenor-desktop", std::nullopt},
      {"/Contents/MacOS/halvenor", std::nullopt},
      {"Contents/MacOS/halvenor", std::nullopt},
      {"halvenor", std::nullopt},
  };
  // Streaming the path makes a failing case name itself in the test output.
  for (const auto& c : cases) EXPECT_EQ(bundle_of_executable(c.executable), c.bundle) << c.executable;
}

TEST(ReadBundleExecutable, ReadsTheKeyWithAnXmlParser) {
  TempDir dir;
  // Each case rewrites the same Info.plist with an XML declaration in front and parses it again.
  auto plist = [&](const std::string& body) {
    fs::path file = dir.path() / "Info.plist";
    testing::write_file(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body);
    return read_bundle_executable(file);
  };
  struct Case {
    std::string body;
    const char* name;  // nullptr: fails
  };
  // The loop in read_bundle_executable steps two elements at a time, so a value that reads
  // CFBundleExecutable is never tested as a key. Comments and whitespace are skipped because only
  // element nodes are visited, and &amp; reaches the result decoded. The failing cases cover a
  // missing key, a non-string value, a value containing a slash, an empty name, a truncated
  // document and text that is not XML.
  const Case cases[] = {
      {"<plist version=\"1.0\"><dict><key>CFBundleName</key><string>X</string>"
       "<key>CFBundleExecutable</key><string>halvenor</string></dict></plist>",
       "halvenor"},
      // A value that is itself the text "CFBundleExecutable" is not the key.
      {"<plist><dict><key>A</key><string>CFBundleExecutable</string><key>CFBundleExecutable</key>"
       "<string>right</string></dict></plist>",
       "right"},
      {"<plist><dict><!-- note --><key>CFBundleExecutable</key>\n  <string>spaced &amp; fine</string></dict></plist>",
       "spaced & fine"},
      {"<plist><dict><key>CFBundleName</key><string>X</string></dict></plist>", nullptr},
      {"<plist><dict><key>CFBundleExecutable</key><integer>5</integer></dict></plist>", nullptr},
      {"<plist><dict><key>CFBundleExecutable</key><string>../../bin/sh</string></dict></plist>", nullptr},
      {"<plist><dict><key>CFBundleExecutable</key><string></string></dict></plist>", nullptr},
      {"<plist><dict><key>CFBundleExecutable</key>", nullptr},
      {"not xml at all", nullptr},
  };
  for (const auto& c : cases) {
    auto name = plist(c.body);
    if (c.name) {
      // ASSERT ends the test on an unexpected failure, so *name is never read from an error
      // result.
      ASSERT_TRUE(name.ok()) << c.body << ": " << name.error().text();
      EXPECT_EQ(*name, c.name);
    } else {
      EXPECT_FALSE(name.ok()) << c.body;
    }
  }
}

TEST(ReadBundleExecutable, DoesNotExpandExternalEntities) {
  TempDir dir;
  testing::write_file(dir.path() / "secret", "leaked");
  fs::path file = dir.path() / "Info.plist";
  testing::write_file(file, "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" +
                                (dir.path() / "secret").string() +
                                "\">]>\n<plist><dict><key>CFBundleExecutable</key><string>&x;</string></dict></plist>");
  auto name = read_bundle_executable(file);
  // Either outcome is allowed, a parse failure or a parsed name. The test only requires that the
  // secret file's text never appears in the result.
  if (name.ok()) {
    EXPECT_EQ(name->find("leaked"), std::string::npos);
  }
}

TEST(RelaunchFromBundle, StartsTheBundleExecutableWithTheArguments) {
  TempDir dir;
  fs::path bundle = dir.path() / "Halvenor.app";
  fs::path out = dir.path() / "started.txt";
  // Written to a side file first and renamed, so that the test never reads half a file.
  fs::path signals = dir.path() / "signals.txt";
  // The script first records its signal state, then prints $0 and each argument on a line of its
  // own.
  testing::make_fake_bundle(bundle, "halvenor-new",
                            "#!/bin/sh\n" + testing::record_signal_state_command(signals.string()) +
                                "\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + ".part' && mv '" +
                                out.string() + ".part' '" + out.string() + "'\n");
  // The running executable's own name does not matter: Info.plist names the new one. The
  // new program does not inherit what this one does with signals.
  Result<void> started;
  {
    // Only the call to relaunch_from_bundle runs inside this block, under the hostile signal
    // state. The final check requires that the started program still sees the default state.
    testing::HostileSignalState hostile;
    // The argument with a space and the empty argument show that each argument reaches argv
    // unchanged. The empty one appears as a blank line in the expected output.
    started = relaunch_from_bundle(bundle / "Contents" / "MacOS" / "halvenor-old", {"--flag", "two words", ""});
  }
  ASSERT_TRUE(started.ok()) << started.error().text();

  // Polls every 10 ms, for at most 10 seconds, because the started program runs on its own and
  // nothing here waits on it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(out));
  // $0 is the path built from the name in Info.plist (halvenor-new), not the halvenor-old path
  // that was passed in.
  EXPECT_EQ(testing::read_file(out),
            (bundle / "Contents" / "MacOS" / "halvenor-new").string() + "\n--flag\ntwo words\n\n");
  EXPECT_EQ(testing::ordinary_signal_state(testing::read_file(signals)), testing::kDefaultSignalState);
}

TEST(RelaunchFromBundle, FailsWhenTheProgramCannotStart) {
  TempDir dir;
  fs::path bundle = dir.path() / "Halvenor.app";
  testing::make_fake_bundle(bundle, "halvenor", "#!/bin/sh\n");
  // Info.plist still names the removed program, so the bundle and plist checks pass and only the
  // spawn fails. Its error carries the strerror text for ENOENT.
  fs::remove(bundle / "Contents" / "MacOS" / "halvenor");
  auto started = relaunch_from_bundle(bundle / "Contents" / "MacOS" / "halvenor", {});
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text().find("No such file or directory"), std::string::npos) << started.error().text();

  // /usr/bin does not have the shape of a bundle, so this call fails before any spawn.
  auto outside = relaunch_from_bundle("/usr/bin/halvenor", {});
  EXPECT_FALSE(outside.ok());
}

}  // namespace
}  // namespace orbit
