#include "gtk_backend.h"

namespace orbit {

// Programs that link the GTK backend itself (its tests and the benchmarks' programs) make it
// at once; the program that users run loads it as a module instead (module_loader.cpp).
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }

BackendFactory default_backend() {
  return []() -> Result<std::unique_ptr<Backend>> { return make_default_backend(); };
}

}  // namespace orbit
