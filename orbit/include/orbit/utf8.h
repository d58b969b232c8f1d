// UTF-8 checks and repair for every module that reads outside bytes as text (URLs, asset
// paths, hand-over messages, files, environment values). Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbit {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (as the Encoding Standard's decoder does). Valid text comes back as it is.
std::string utf8_lossy(std::string_view text);

// Reads the scalar value whose UTF-8 form starts at `pos` and moves `pos` past it. Nothing
// (and `pos` unchanged) for an ill-formed sequence or one cut off by the end of `text`.
std::optional<char32_t> next_utf8_scalar(std::string_view text, size_t& pos);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace orbit
