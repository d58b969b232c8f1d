// Package extraction: whatever the archive, nothing is written outside the fresh folder it is
// extracted into, and no symbolic link inside that folder leads out of it.
//
// Input: the first byte sets how many leading components are dropped (0 to 2); the rest is
// the archive (a plain tar, which the reader takes as well as a gzip-compressed one).
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fuzz.h"
#include "orbit/tar.h"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox() {
  static const fs::path path = [] {
    char tmpl[] = "/tmp/halvenor-fuzz-tar-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr, "no sandbox");
    fs::path p = fs::canonical(tmpl);
    fs::create_directories(p / "outside");
    std::ofstream(p / "outside" / "victim") << "untouched";
    return p;
  }();
  return path;
}

// Every entry of `folder` (links not followed) must be one of `allowed`.
void expect_only(const fs::path& folder, std::initializer_list<const char*> allowed) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    bool known = false;
    for (const char* name : allowed) known |= entry.path().filename() == name;
    FUZZ_CHECK(known, "something was written outside the folder: %s", entry.path().c_str());
  }
}

bool inside(const fs::path& root, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  auto [end, _] = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
  return end == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const fs::path& box = sandbox();
  const fs::path dest = box / "run" / "dest";
  orbit::ExtractOptions options;
  options.strip_components = data[0] % 3;
  (void)orbit::extract_tar_gz({data + 1, size - 1}, dest, options);

  expect_only(box, {"run", "outside"});
  expect_only(box / "run", {"dest"});
  expect_only(box / "outside", {"victim"});
  std::ifstream victim(box / "outside" / "victim");
  std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(text == "untouched", "a file outside the folder was changed");

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->symlink_status(kind).type() != fs::file_type::symlink) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    FUZZ_CHECK(!target.is_absolute() && inside(dest, it->path().parent_path() / target),
               "the link %s leads out to %s", it->path().c_str(), target.c_str());
  }
  // Folders without write or search permission would stop the removal.
  for (auto it = fs::recursive_directory_iterator(box / "run", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Never through a link: one may lead to itself.
    std::error_code kind;
    if (it->symlink_status(kind).type() == fs::file_type::directory) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, kind);
  }
  fs::remove_all(box / "run", ec);
  return 0;
}
