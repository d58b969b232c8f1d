#include "headless_backend.h"

namespace orbit {

// Programs linked with the headless backend (test programs) get it as their backend.
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<headless::HeadlessBackend>(); }

BackendFactory default_backend() {
  return []() -> Result<std::unique_ptr<Backend>> { return make_default_backend(); };
}

}  // namespace orbit
