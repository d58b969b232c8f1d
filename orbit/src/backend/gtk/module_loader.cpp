#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "module.h"
#include "orbit/backend.h"
#include "orbit/format.h"
#include "orbit/paths.h"

namespace orbit {

namespace {

namespace fs = std::filesystem;

// Where the module may lie: beside the executable (the build tree, application bundles),
// then in lib/<program name> of the prefix whose bin holds it (`cmake --install`). Both come
// from the running executable alone, never from the current directory or the environment,
// which would let whoever starts the program choose the code that it runs.
std::vector<fs::path> module_places(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  return {folder / gtk::kModuleFile, folder.parent_path() / "lib" / executable.filename() / gtk::kModuleFile};
}

Result<std::unique_ptr<Backend>> load_gtk_backend() {
  ORBIT_TRY(fs::path executable, current_executable());
  const std::vector<fs::path> places = module_places(executable);
  std::error_code ec;
  auto found = std::find_if(places.begin(), places.end(), [&](const fs::path& p) { return fs::exists(p, ec); });
  if (found == places.end())
    return make_error(format("the GTK backend module {} is neither at {} nor at {}", gtk::kModuleFile,
                             places[0].string(), places[1].string()));
  // Never closed: the backend's code runs until the process ends.
  void* module = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return make_error(format("cannot load the GTK backend module: {}", ::dlerror()));
  auto* create = reinterpret_cast<Backend* (*)()>(::dlsym(module, gtk::kModuleEntry));
  if (!create) return make_error(format("{} has no entry {}", found->string(), gtk::kModuleEntry));
  std::unique_ptr<Backend> backend(create());
  if (!backend) return make_error(format("{} could not make its backend", found->string()));
  return backend;
}

}  // namespace

BackendFactory default_backend() { return load_gtk_backend; }

}  // namespace orbit
