// The bundle's Info.plist, as the restart after an update reads it: any file gives the name
// of the program to start or a reason, and the name is always a plain file name, so that
// it cannot point outside the bundle's program folder.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz.h"
#include "orbit/restart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path; a memory file keeps the run off the disk.
  static const int fd = ::memfd_create("Info.plist", 0);
  FUZZ_CHECK(fd >= 0, "no memory file");
  FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "write failed");
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto name = orbit::read_bundle_executable(path);
  if (!name) {
    FUZZ_CHECK(!name.error().text().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(!name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
                 name->find('\0') == std::string::npos,
             "\"%s\" is not a file name", name->c_str());
  return 0;
}
