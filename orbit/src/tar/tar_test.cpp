// Extracts archives written by libarchive and by the real tar tool into a fresh folder and
// checks both what lands inside it and that nothing lands beside it.
#include "orbit/tar.h"
#include "result_matchers.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using orbit::testing::IsOk;
using orbit::testing::IsErrorWith;
using ::testing::StartsWith;

// Passed to posix_spawnp in run() so the spawned tar gets this test process's environment.
extern char** environ;

namespace orbit {
namespace {

namespace fs = std::filesystem;

// One archive member as make_tar_gz writes it. The defaults make a regular file with mode 0644,
// and the helpers below fill in the other kinds.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  unsigned mode = 0644;
  std::string data;
  std::string link;  // symbolic-link target, or hard-link target when `hard`
  // When set, make_tar_gz writes a size of 0 and no body, even if `data` is filled, and the type
  // stays AE_IFREG. The extractor looks at the hard-link target before it looks at the type.
  bool hard = false;
};

Entry dir(std::string path) { return {std::move(path), AE_IFDIR, 0755, "", "", false}; }
Entry file(std::string path, std::string data = "data", unsigned mode = 0644) {
  return {std::move(path), AE_IFREG, mode, std::move(data), "", false};
}
// Mode 0777 stays as archived, because extract_entry masks permission bits only for entries that
// are not symbolic links.
Entry symlink_entry(std::string path, std::string target) { return {std::move(path), AE_IFLNK, 0777, "", std::move(target), false}; }
Entry hardlink(std::string path, std::string target) { return {std::move(path), AE_IFREG, 0644, "", std::move(target), true}; }

// Write callback for archive_write_open. `out` is the client pointer, the std::string that
// make_tar_gz collects into. Returning the full length tells libarchive that every byte was taken.
la_ssize_t append(archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Writes a gzip-compressed pax archive of `entries`, exactly as listed.
std::string make_tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The pax variant of tar; the archive is gzip-compressed by the filter added just above.
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    // A fixed mtime lets ExtractsBundleWithModesAndLinks check that ARCHIVE_EXTRACT_TIME restored
    // it.
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.hard) {
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.link.c_str());
    }
    // A character-device entry is given a device number so that its header can be written; the
    // extractor refuses it by type before anything reaches the disk.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // Only plain regular files carry a body; folders, symbolic links and hard links are written
    // with size 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.data.size()) : 0);
    // EXPECT rather than ASSERT, since ASSERT_* needs a void function; a failed header is recorded
    // and the archive is still finished.
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty() && !e.hard) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into `out`; without it the returned bytes would be cut short.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A view over the string's bytes; the string must outlive the call. A temporary from make_tar_gz
// lives to the end of the full expression, which is enough.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads the whole file as binary, following symbolic links. A file that cannot be opened yields an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes argv by value because posix_spawnp needs mutable char pointers into the strings. The list
// must end with a null pointer. It returns the exit status, or -1 when spawning or waiting fails
// or the child did not exit normally.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// recursive_directory_iterator does not enter linked folders by default. Links are therefore
// listed but not walked, which keeps looping links and the Resources link from being counted
// twice.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(e.path().lexically_relative(folder).string());
  return out;
}

// lstat reports the link itself rather than its target. The 07777 mask keeps the setuid, setgid
// and sticky bits alongside rwx, so the masking can be checked.
unsigned perm_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a folder holding `dest` and a bait folder `outside`, which must stay empty.
class TarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and different tests out of each other's folders.
    m_root = fs::temp_directory_path() /
             ("orbit-tar-test-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    m_dest = m_root / "dest";
    m_outside = m_root / "outside";
    // Clears anything left behind by an earlier run that crashed before TearDown.
    fs::remove_all(m_root);
    fs::create_directories(m_dest);
    fs::create_directories(m_outside);
  }
  void TearDown() override { fs::remove_all(m_root); }

  // A test that creates extra folders under m_root removes them before this check, since the root
  // must hold exactly `dest` and `outside`.
  void expect_nothing_outside() {
    EXPECT_TRUE(fs::is_empty(m_outside)) << "something was written to the bait folder";
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(m_root)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"dest", "outside"}));
    // Catches a write that climbed above m_root itself.
    EXPECT_FALSE(fs::exists(m_root.parent_path() / "escape"));
  }

  fs::path m_root;
  fs::path m_dest;
  fs::path m_outside;
};

TEST_F(TarTest, ExtractsBundleWithModesAndLinks) {
  // The call passes no options, and the listing shows the top folder "Halvenor.app" gone, so the
  // default drops one component. For Resources, the link sits at Contents/Resources at depth 1
  // with one "..", and its target resolves to Contents/Frameworks/Core.framework once "." and the
  // trailing empty part are dropped. Top, with "..", resolves to `dest` itself. In
  // "./Contents//Dotted" only a leading "." counts, so it lands at Contents/Dotted.
  std::string package = make_tar_gz({
      dir("Halvenor.app/"),
      dir("Halvenor.app/Contents/"),
      file("Halvenor.app/Contents/Info.plist", "<plist/>"),
      dir("Halvenor.app/Contents/MacOS/"),
      file("Halvenor.app/Contents/MacOS/halvenor-desktop", "#!/bin/sh\n", 0755),
      hardlink("Halvenor.app/Contents/MacOS/helper", "Halvenor.app/Contents/MacOS/halvenor-desktop"),
      // A file whose folders the archive never lists.
      file("Halvenor.app/Contents/Frameworks/Core.framework/Versions/A/Core", "core", 0755),
      symlink_entry("Halvenor.app/Contents/Frameworks/Core.framework/Versions/Current", "A"),
      symlink_entry("Halvenor.app/Contents/Frameworks/Core.framework/Core", "Versions/Current/Core"),
      symlink_entry("Halvenor.app/Contents/Resources", "../Contents/Frameworks/./Core.framework/"),
      symlink_entry("Halvenor.app/Contents/Top", ".."),
      file("Halvenor.app/./Contents//Dotted", "dot"),
  });
  auto result = extract_tar_gz(bytes_of(package), m_dest);
  ASSERT_THAT(result, IsOk());

  EXPECT_EQ(listing(m_dest), (std::set<std::string>{
                                 "Contents", "Contents/Info.plist", "Contents/MacOS", "Contents/MacOS/halvenor-desktop",
                                 "Contents/MacOS/helper", "Contents/Frameworks", "Contents/Frameworks/Core.framework",
                                 "Contents/Frameworks/Core.framework/Versions",
                                 "Contents/Frameworks/Core.framework/Versions/A",
                                 "Contents/Frameworks/Core.framework/Versions/A/Core",
                                 "Contents/Frameworks/Core.framework/Versions/Current",
                                 "Contents/Frameworks/Core.framework/Core", "Contents/Resources", "Contents/Top",
                                 "Contents/Dotted"}));
  EXPECT_EQ(read_file(m_dest / "Contents/Info.plist"), "<plist/>");
  EXPECT_EQ(perm_of(m_dest / "Contents/MacOS/halvenor-desktop"), 0755u);
  EXPECT_EQ(perm_of(m_dest / "Contents/Info.plist"), 0644u);
  // The hard-link target is rewritten to an absolute path below `dest`, so both names share one
  // file.
  EXPECT_TRUE(fs::equivalent(m_dest / "Contents/MacOS/helper", m_dest / "Contents/MacOS/halvenor-desktop"));
  EXPECT_EQ(fs::read_symlink(m_dest / "Contents/Frameworks/Core.framework/Versions/Current"), "A");
  // Core passes through Versions/Current, a link this package made, so the target check lets it
  // pass.
  EXPECT_EQ(read_file(m_dest / "Contents/Frameworks/Core.framework/Core"), "core");
  EXPECT_EQ(read_file(m_dest / "Contents/Resources/Core"), "core");
  EXPECT_EQ(fs::canonical(m_dest / "Contents/Top"), fs::canonical(m_dest));
  struct stat st {};
  ASSERT_EQ(::stat((m_dest / "Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  expect_nothing_outside();
}

// Entries that would run with their owner's rights or that every user could change lose
// those bits; the other bits stay as the archive has them.
TEST_F(TarTest, DropsSetuidSetgidAndWorldWritableBits) {
  Entry folder_777 = dir("A.app/shared/");
  folder_777.mode = 0777;
  Entry folder_2775 = dir("A.app/group/");
  folder_2775.mode = 02775;
  Entry folder_1777 = dir("A.app/sticky/");
  folder_1777.mode = 01777;
  // Each case pairs an entry with the mode expected after extraction. Clearing 04000, 02000 and
  // 0002 turns 06777 into 0775, 0666 into 0664 and 02775 into 0775, while 01777 keeps its sticky
  // bit and becomes 01775.
  const std::pair<Entry, unsigned> cases[] = {
      {file("A.app/setuid", "x", 04755), 0755},  {file("A.app/setgid", "x", 02755), 0755},
      {file("A.app/all", "x", 06777), 0775},     {file("A.app/writable", "x", 0666), 0664},
      {file("A.app/plain", "x", 0750), 0750},    {folder_777, 0775},
      {folder_2775, 0775},                       {folder_1777, 01775},
  };
  std::vector<Entry> entries = {dir("A.app/")};
  for (const auto& [entry, mode] : cases) entries.push_back(entry);
  // A hard link names the same file: it must not bring the bits back.
  entries.push_back(hardlink("A.app/again", "A.app/setuid"));
  // The hard link is archived with 04755; extract_entry masks hard-link entries as well, so the
  // shared file stays at 0755.
  entries.back().mode = 04755;
  std::string package = make_tar_gz(entries);
  auto result = extract_tar_gz(bytes_of(package), m_dest);
  ASSERT_TRUE(result.ok()) << result.error().text();
  for (const auto& [entry, mode] : cases) {
    // The "A.app" prefix is removed here by hand, matching the one component that the default
    // options drop.
    fs::path path = m_dest / fs::path(entry.path).lexically_relative("A.app");
    EXPECT_EQ(perm_of(path), mode) << entry.path << std::oct << " archived with " << entry.mode;
  }
  EXPECT_EQ(perm_of(m_dest / "again"), 0755u);
  expect_nothing_outside();
}

TEST_F(TarTest, ExtractsBundlePackedByTheTarTool) {
  fs::path src = m_root / "src";
  fs::create_directories(src / "Any.app/Contents/MacOS");
  std::ofstream(src / "Any.app/Contents/MacOS/app") << "binary";
  // Set explicitly so that the umask does not decide the mode that the archive records.
  fs::permissions(src / "Any.app/Contents/MacOS/app", fs::perms(0750));
  std::ofstream(src / "Any.app/Contents/Info.plist") << "<plist/>";
  fs::create_symlink("MacOS/app", src / "Any.app/Contents/current");
  fs::path package = m_root / "package.tar.gz";
  // Uses whatever tar is found on PATH, so the headers are laid out by another writer than
  // libarchive's.
  ASSERT_EQ(run({"tar", "-czf", package.string(), "-C", src.string(), "Any.app"}), 0);
  // Only the bytes in memory remain, so everything found in `dest` afterwards came from the
  // extraction.
  fs::remove_all(src);
  std::string bytes = read_file(package);
  fs::remove(package);

  auto result = extract_tar_gz(bytes_of(bytes), m_dest);
  ASSERT_THAT(result, IsOk());
  // Read through the link "current", which reaches MacOS/app inside `dest`.
  EXPECT_EQ(read_file(m_dest / "Contents/current"), "binary");
  EXPECT_EQ(perm_of(m_dest / "Contents/MacOS/app"), 0750u);
  EXPECT_EQ(read_file(m_dest / "Contents/Info.plist"), "<plist/>");
}

// "tar -C New.app ." names the bundle's folder ".": its entries are "./", "./Contents/" and
// so on, and "." is the component that goes.
TEST_F(TarTest, CountsALeadingDotAsTheTopLevelFolder) {
  fs::path src = m_root / "New.app";
  fs::create_directories(src / "Contents/MacOS");
  std::ofstream(src / "Contents/MacOS/app") << "binary";
  std::ofstream(src / "Contents/Info.plist") << "<plist/>";
  // tar records the second name as a hard link whose target also begins with "./".
  // check_hardlink_target splits it with `leading_dot`, so the same component is dropped as for
  // entry paths.
  fs::create_hard_link(src / "Contents/MacOS/app", src / "Contents/MacOS/helper");
  fs::path package = m_root / "package.tar.gz";
  ASSERT_EQ(run({"tar", "-czf", package.string(), "-C", src.string(), "."}), 0);
  fs::remove_all(src);
  std::string bytes = read_file(package);
  fs::remove(package);

  auto result = extract_tar_gz(bytes_of(bytes), m_dest);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(listing(m_dest), (std::set<std::string>{"Contents", "Contents/Info.plist", "Contents/MacOS",
                                                    "Contents/MacOS/app", "Contents/MacOS/helper"}));
  EXPECT_TRUE(fs::equivalent(m_dest / "Contents/MacOS/app", m_dest / "Contents/MacOS/helper"));

  // The same rule for hand-made names: one "." counts once, later ones name nothing, and
  // with nothing stripped a leading "." is the extraction folder itself.
  std::string dotted = make_tar_gz({dir("./"), file("././Contents/a", "a"), file("./Contents/./b", "b"),
                                    symlink_entry("./Contents/c", "./a")});
  ASSERT_TRUE(extract_tar_gz(bytes_of(dotted), m_dest / "one").ok());
  EXPECT_EQ(listing(m_dest / "one"), (std::set<std::string>{"Contents", "Contents/a", "Contents/b", "Contents/c"}));
  EXPECT_EQ(read_file(m_dest / "one/Contents/c"), "a");
  // With nothing stripped, strip() still removes a leading ".", so "./" names nothing and the
  // layout matches the strip-one case.
  ASSERT_TRUE(extract_tar_gz(bytes_of(dotted), m_dest / "none", {.strip_components = 0}).ok());
  EXPECT_EQ(read_file(m_dest / "none/Contents/c"), "a");
  expect_nothing_outside();
}

TEST_F(TarTest, StripsAsManyComponentsAsAsked) {
  std::string package = make_tar_gz({file("a/b/c.txt", "c"), file("top.txt", "t")});
  // top.txt has one component; with 2 stripped it lies wholly in the dropped part and is skipped
  // without error.
  auto none = extract_tar_gz(bytes_of(package), m_dest / "none", {.strip_components = 0});
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(read_file(m_dest / "none/a/b/c.txt"), "c");
  EXPECT_EQ(read_file(m_dest / "none/top.txt"), "t");
  auto two = extract_tar_gz(bytes_of(package), m_dest / "two", {.strip_components = 2});
  ASSERT_THAT(two, IsOk());
  EXPECT_EQ(listing(m_dest / "two"), (std::set<std::string>{"c.txt"}));
}

// Links that lead to themselves or to each other point nowhere outside; they are kept as the
// package has them, and the folder can still be walked and removed (found by fuzzing: a walk
// that follows links fails on them).
TEST_F(TarTest, KeepsLinksThatLoop) {
  // When u is checked, dest/u does not exist yet, so the walk stops there. For b, the target a is
  // a link this package made, so it is accepted.
  auto result = extract_tar_gz(
      bytes_of(make_tar_gz({symlink_entry("top/u", "u"), symlink_entry("top/a", "b"), symlink_entry("top/b", "a")})),
      m_dest);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(fs::read_symlink(m_dest / "u"), "u");
  EXPECT_EQ(fs::read_symlink(m_dest / "a"), "b");
  EXPECT_EQ(listing(m_dest), (std::set<std::string>{"a", "b", "u"}));
  std::error_code ec;
  // Counts `dest` plus its three links; remove_all removes links without following them.
  EXPECT_EQ(fs::remove_all(m_dest, ec), 4u) << ec.message();
  // Recreated because expect_nothing_outside requires `dest` to be present in m_root.
  fs::create_directory(m_dest);
  expect_nothing_outside();
}

// The caller's own path may run through links (temporary folders below a linked /var or
// /tmp); only what lies below the extraction folder is held to the rules.
TEST_F(TarTest, AcceptsDestReachedThroughALink) {
  // extract_tar_gz resolves `dest` with fs::canonical, so this link in the caller's path is never
  // checked against the rules.
  fs::create_symlink(m_dest, m_root / "linked");
  auto result = extract_tar_gz(bytes_of(make_tar_gz({file("App/Contents/Info.plist", "x")})), m_root / "linked");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(read_file(m_dest / "Contents/Info.plist"), "x");
  // Removed so that m_root holds only `dest` and `outside` again.
  fs::remove(m_root / "linked");
  expect_nothing_outside();
}

TEST_F(TarTest, RefusesUnsafeEntries) {
  std::string outside = m_outside.string();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"dot-dot", {file("App/../../escape")}, "refused package entry \"App/../../escape\": its path has a \"..\" component"},
      {"leading dot-dot", {file("../escape")}, "refused package entry \"../escape\": its path has a \"..\" component"},
      {"absolute", {file(outside + "/abs")}, "refused package entry \"" + outside + "/abs\": its path is absolute"},
      {"absolute link then file through it",
       {dir("App/"), symlink_entry("App/tmp", outside), file("App/tmp/evil")},
       "refused package entry \"App/tmp\": its link target \"" + outside + "\" is absolute"},
      {"link climbing out", {symlink_entry("App/Contents/up", "../..")},
       "refused package entry \"App/Contents/up\": its link target \"../..\" leaves the extraction folder"},
      {"link climbing out at top", {symlink_entry("App/up", "../outside")},
       "refused package entry \"App/up\": its link target \"../outside\" leaves the extraction folder"},
      {"link with dot-dot after a name", {symlink_entry("App/self", "."), symlink_entry("App/x", "self/../outside")},
       "refused package entry \"App/x\": its link target \"self/../outside\" has \"..\" after a folder name"},
      {"file through an inner link",
       {dir("App/Contents/Resources/"), symlink_entry("App/Contents/Res", "Resources"), file("App/Contents/Res/f")},
       "refused package entry \"App/Contents/Res/f\": it would be written through the symbolic link \"Contents/Res\""},
      {"hard link outside", {hardlink("App/h", outside + "/secret")},
       "refused package entry \"App/h\": its hard-link target \"" + outside + "/secret\" is absolute"},
      {"hard link climbing", {hardlink("App/h", "App/../../outside/secret")},
       "refused package entry \"App/h\": its hard-link target \"App/../../outside/secret\" has a \"..\" component"},
      {"hard link to a link", {symlink_entry("App/l", "f"), file("App/f"), hardlink("App/h", "App/l")},
       "refused package entry \"App/h\": its hard-link target \"App/l\" is not a file extracted before it"},
      {"hard link to nothing", {hardlink("App/h", "App/missing")},
       "refused package entry \"App/h\": its hard-link target \"App/missing\" is not a file extracted before it"},
      {"FIFO", {Entry{"App/fifo", AE_IFIFO, 0644, "", "", false}}, "refused package entry \"App/fifo\": FIFOs are not allowed"},
      {"device", {Entry{"App/null", AE_IFCHR, 0666, "", "", false}},
       "refused package entry \"App/null\": device files are not allowed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh `dest` for every case; extract_tar_gz creates it again.
    fs::remove_all(m_dest);
    std::vector<Entry> entries = {file("App/Contents/first")};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    entries.push_back(file("App/Contents/after"));
    auto result = extract_tar_gz(bytes_of(make_tar_gz(entries)), m_dest);
    // ASSERT inside the loop ends the whole test at the first case that extracts without error.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_TRUE(fs::exists(m_dest / "Contents/first"));
    EXPECT_FALSE(fs::exists(m_dest / "Contents/after")) << "extraction went on after a refused entry";
    expect_nothing_outside();
  }
}

TEST_F(TarTest, NeverFollowsLinksAlreadyInDest) {
  // A link placed in `dest` before the run. Each extract_tar_gz call starts a new Extractor with
  // no recorded links, so this one never counts as made by the package.
  fs::create_symlink(m_outside, m_dest / "Contents");
  auto through = extract_tar_gz(bytes_of(make_tar_gz({file("App/Contents/Info.plist")})), m_dest);
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().text(),
            "refused package entry \"App/Contents/Info.plist\": it would be written through the symbolic link "
            "\"Contents\"");

  auto via = extract_tar_gz(bytes_of(make_tar_gz({symlink_entry("App/link", "Contents/x")})), m_dest);
  ASSERT_FALSE(via.ok());
  EXPECT_EQ(via.error().text(),
            "refused package entry \"App/link\": its link target \"Contents/x\" passes through the symbolic link "
            "\"Contents\", which the package did not make");

  // A file that takes the place of a link replaces the link and is not written through it.
  fs::create_symlink(m_outside / "target", m_dest / "Info.plist");
  auto replaced = extract_tar_gz(bytes_of(make_tar_gz({file("App/Info.plist", "new")})), m_dest);
  ASSERT_THAT(replaced, IsOk());
  EXPECT_FALSE(fs::is_symlink(m_dest / "Info.plist"));
  EXPECT_EQ(read_file(m_dest / "Info.plist"), "new");
  expect_nothing_outside();
}

TEST_F(TarTest, RefusesBrokenPackages) {
  std::string big(300000, '\0');
  // Fills the data with varied bytes rather than zeros, so the compressed stream stays large. That
  // makes half the package end inside app's data, as the truncated-gzip case expects.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string package = make_tar_gz({file("App/Contents/first", "1"), file("App/Contents/MacOS/app", big, 0755)});
  // The whole package extracts, so each failure below comes from the damage alone. It is unpacked
  // beside `dest` and removed, keeping m_root's listing intact.
  ASSERT_TRUE(extract_tar_gz(bytes_of(package), m_root / "whole").ok());
  fs::remove_all(m_root / "whole");

  struct Case {
    const char* name;
    std::string bytes;
    std::string error_start;
  } cases[] = {
      {"truncated gzip", package.substr(0, package.size() / 2), "failed to read package entry \"App/Contents/MacOS/app\": "},
      {"truncated header", package.substr(0, 40), "failed to read the package: "},
      {"not gzip", std::string("PK\x03\x04 this is a zip file, not a tarball"), "failed to read the package: "},
      {"empty", std::string(), "failed to read the package: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_dest);
    auto result = extract_tar_gz(bytes_of(c.bytes), m_dest);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result, IsErrorWith(StartsWith(c.error_start)));
    expect_nothing_outside();
  }
}

}  // namespace
}  // namespace orbit
