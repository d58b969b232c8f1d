// Semantic versions: a parsed version prints as a text that parses back to it, and
// precedence is a total order on the versions of each input: antisymmetric and transitive.
//
// Input: three versions, one per line.
#include "fuzz.h"
#include "orbit/semver.h"

namespace {

std::string show(const orbit::SemVer& v) { return v.to_string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_lines(fuzz::as_text(data, size), 3);
  std::vector<orbit::SemVer> versions;
  for (auto text : parts) {
    auto parsed = orbit::SemVer::parse(text);
    if (!parsed) {
      FUZZ_CHECK(!parsed.error().text().empty(), "a refused version without a reason");
      continue;
    }
    const std::string printed = parsed->to_string();
    FUZZ_CHECK(printed == text, "\"%.*s\" prints as \"%s\"", static_cast<int>(text.size()), text.data(),
               printed.c_str());
    versions.push_back(std::move(*parsed));
  }
  for (const auto& a : versions) {
    FUZZ_CHECK((a <=> a) == 0, "%s is not equal to itself", show(a).c_str());
    for (const auto& b : versions) {
      const auto ab = a <=> b;
      const auto ba = b <=> a;
      FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "%s and %s are not antisymmetric", show(a).c_str(),
                 show(b).c_str());
      // Equal precedence means equal in every part that precedence reads, build included.
      if (ab == 0) FUZZ_CHECK(show(a) == show(b), "%s and %s rank equal", show(a).c_str(), show(b).c_str());
      for (const auto& c : versions) {
        if (ab <= 0 && (b <=> c) <= 0)
          FUZZ_CHECK((a <=> c) <= 0, "%s <= %s <= %s but not %s <= %s", show(a).c_str(), show(b).c_str(),
                     show(c).c_str(), show(a).c_str(), show(c).c_str());
      }
    }
  }
  return 0;
}
