// Regular expressions of URL patterns are ECMAScript expressions with the "v" flag. PCRE2
// runs them, but its dialect accepts much that ECMAScript rejects (possessive quantifiers,
// "\a", lone "{", "(?>...)") and reads some shared syntax differently ("\w" and "\d" are
// ASCII-only in ECMAScript, "$" also matches before a final newline in PCRE2, and v-mode
// class set operations such as "[[a-z]--a]" are unknown to it). So each expression is parsed
// here by the ECMAScript grammar, rejected when ECMAScript would reject it, and rewritten
// into PCRE2 syntax with the same meaning.
//
// Property names are checked against ECMA-262's lists (general categories, its binary
// properties, scripts after "Script=" or "Script_Extensions="), and v-mode classes are
// computed as sets of code points and strings with ICU's UnicodeSet, so that set
// operations and "\q{...}" strings mean what they mean in ECMAScript.
//
// Counted repetition never copies a single character or class (PCRE2 repeats them with a
// counted opcode, and counts beyond its 65535 are split into chunks), and a group without
// captures repeated often is called as a subroutine rather than copied.
//
// Properties of strings (e.g. "\p{RGI_Emoji}") take their sequences from ICU's Unicode data
// and become an alternation of them, longest first, as a class holding strings does.
//
// Known limits: inline modifiers "(?i:...)" and variable-length lookbehind are refused,
// although newer ECMAScript accepts them. A
// group with captures is still copied by PCRE2 per count, at most 65535 times; a group
// without captures may have at most 4000 optional iterations beyond its required count, and
// a single character or class some 13 million required and 6.5 million optional ones;
// beyond these the count is refused. PCRE2 keeps a group's capture from an earlier iteration
// of a quantifier, and sets a group in an iteration that matches the empty string, where
// ECMAScript leaves both undefined; URL patterns cannot produce either shape, as they allow
// no capturing group inside a regular expression group.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "orbit/result.h"

namespace orbit::urlpattern_detail {

// Translates a UTF-8 ECMAScript pattern (v-mode) into a PCRE2 pattern, meant to be compiled
// with PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_UNSET_BACKREF. Capturing groups keep their
// numbers; group names are dropped (the caller only reads groups by number). With
// `ignore_case` (ECMAScript's "i" flag) the result starts with "(?i)", and its classes hold
// every code point whose simple case folding is a folded member, as ECMAScript compares.
Result<std::string> translate_ecma_regexp(std::string_view pattern, bool ignore_case = false);

// Reads one UTF-8 scalar value at `pos` and advances `pos`; returns -1 for malformed input.
int32_t next_code_point(std::string_view text, size_t& pos);

// Whether `c` may start (`first`) or continue an ECMAScript identifier, as names in URL
// patterns require.
bool is_identifier_code_point(char32_t c, bool first);

}  // namespace orbit::urlpattern_detail
