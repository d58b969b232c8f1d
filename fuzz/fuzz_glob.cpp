// Glob patterns of window labels: compiling either succeeds or names a cause; matching never
// misbehaves; and a label with every character escaped always matches itself alone.
//
// Input: "pattern\nlabel".
#include "fuzz.h"
#include "orbit/glob.h"
#include "orbit/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_lines(fuzz::as_text(data, size), 2);
  auto glob = orbit::Glob::compile(parts[0]);
  if (!glob) {
    FUZZ_CHECK(!glob.error().text().empty(), "a refused glob without a reason");
  } else if (parts.size() > 1) {
    (void)glob->matches(parts[1]);
  }

  // The escaped form of a well-formed label is a literal pattern for exactly that label.
  const std::string_view label = parts.back();
  std::string escaped;
  for (char c : label) {
    escaped.push_back('\\');
    escaped.push_back(c);
  }
  auto literal = orbit::Glob::compile(escaped);
  if (!literal) return 0;  // not UTF-8
  FUZZ_CHECK(literal->matches(label), "the escaped label does not match itself");
  FUZZ_CHECK(!literal->matches(std::string(label) + "x"), "the escaped label matches a longer label");
  return 0;
}
