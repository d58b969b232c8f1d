#include "headless_backend.h"

namespace orbit {

// Programs linked with the headless backend (test programs) get it as their backend.
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<headless::HeadlessBackend>(); }

}  // namespace orbit
