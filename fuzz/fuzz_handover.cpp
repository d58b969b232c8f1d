// The hand-over message a second launch sends: any bytes are either refused or read as a
// working directory and arguments that the sender's encoder turns into the same message.
#include "fuzz.h"
#include "orbit/services/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace si = orbit::single_instance;
  const std::string_view message = fuzz::as_text(data, size);
  auto handover = si::decode_message(message);
  if (!handover) return 0;
  FUZZ_CHECK(!handover->args.empty(), "a hand-over without arguments was accepted");
  const std::string encoded = si::encode_message(handover->cwd, handover->args);
  auto again = si::decode_message(encoded);
  FUZZ_CHECK(again && *again == *handover, "the message does not survive encoding again");
  return 0;
}
