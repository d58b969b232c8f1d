#include "gtk_backend.h"
#include "module.h"

// The loader finds this function by its name (module.h); it is the module's only export of
// its own.
extern "C" __attribute__((visibility("default"))) orbit::Backend* orbit_gtk_backend_create() noexcept {
  try {
    return new orbit::gtk::GtkBackend();
  } catch (...) {
    return nullptr;
  }
}
