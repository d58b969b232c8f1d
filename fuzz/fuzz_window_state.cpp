// The window-state file: any text gives a state map, and the file the program writes from it
// reads back as the same map.
#include "fuzz.h"
#include "orbit/services/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ws = orbit::window_state;
  const ws::StateMap parsed = ws::parse(fuzz::as_text(data, size));
  const std::string written = ws::serialise(parsed);
  FUZZ_CHECK(ws::parse(written) == parsed, "the written file reads back otherwise:\n%s", written.c_str());
  return 0;
}
