// The ECMAScript-to-PCRE2 translation of URL pattern groups: what it accepts, PCRE2 compiles
// with the flags the matcher uses; what it refuses carries a reason.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "ecma_regexp.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto translated = orbit::urlpattern_detail::translate_ecma_regexp(fuzz::as_text(data, size));
  if (!translated) {
    FUZZ_CHECK(!translated.error().text().empty(), "a refused expression without a reason");
    return 0;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_BACKSLASH_C,
                                   &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    // Patterns past PCRE2's own size and nesting limits are refused by the matcher's
    // compile step with PCRE2's text; they are not a fault of the translation. Neither are
    // property names: the translation hands "\p{Name}" on and leaves it to PCRE2's table to
    // refuse a name it does not know, with the pattern's error. Nor are lookbehinds of
    // varying length, which ECMAScript allows and this PCRE2 release does not.
    const bool refused_by_pcre2 =
        error == PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH || error == PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED ||
        error == PCRE2_ERROR_PATTERN_TOO_LARGE || error == PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP ||
        error == PCRE2_ERROR_PATTERN_TOO_COMPLICATED || error == PCRE2_ERROR_HEAP_FAILED ||
        error == PCRE2_ERROR_TOO_MANY_CAPTURES || error == PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY;
    FUZZ_CHECK(refused_by_pcre2, "translation \"%s\" of an accepted expression does not compile: %s at %zu",
               translated->c_str(), reinterpret_cast<const char*>(message), static_cast<size_t>(offset));
    return 0;
  }
  pcre2_code_free(code);
  return 0;
}
