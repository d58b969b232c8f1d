// Regular expressions of URL patterns are ECMAScript expressions with the "v" flag. PCRE2
// runs them, but its dialect accepts much that ECMAScript rejects (possessive quantifiers,
// "\a", lone "{", "(?>...)") and reads some shared syntax differently ("\w" and "\d" are
// ASCII-only in ECMAScript, "$" also matches before a final newline in PCRE2, and v-mode
// class set operations such as "[[a-z]--a]" are unknown to it). So each expression is parsed
// here by the ECMAScript grammar, rejected when ECMAScript would reject it, and rewritten
// into PCRE2 syntax with the same meaning.
//
// Known limits: inline modifiers "(?i:...)", properties of strings (e.g. "\p{RGI_Emoji}")
// and variable-length lookbehind are refused, although newer ECMAScript accepts them.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "orbit/result.h"

namespace orbit::urlpattern_detail {

// Translates a UTF-8 ECMAScript pattern (v-mode) into a PCRE2 pattern, meant to be compiled
// with PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_UNSET_BACKREF. Capturing groups keep their
// numbers; group names are dropped (the caller only reads groups by number).
Result<std::string> translate_ecma_regexp(std::string_view pattern);

// Reads one UTF-8 scalar value at `pos` and advances `pos`; returns -1 for malformed input.
int32_t next_code_point(std::string_view text, size_t& pos);

// Whether `c` may start (`first`) or continue an ECMAScript identifier, as names in URL
// patterns require.
bool is_identifier_code_point(char32_t c, bool first);

}  // namespace orbit::urlpattern_detail
