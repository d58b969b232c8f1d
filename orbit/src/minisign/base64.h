// Strict Base64 (RFC 4648, standard alphabet) for minisign texts. Internal to orbit_minisign.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/result.h"

namespace orbit::minisign_detail {

// Decodes `text`, which must be padded to a multiple of four characters and hold nothing but
// the alphabet and its final padding: no line breaks, blanks or other stray characters, and
// no set bits beyond the end of the data. The error names the first fault and its offset.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace orbit::minisign_detail
