// Pure parts of the core plug-ins, for their tests. Private to orbit/src/gate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/result.h"

namespace orbit::path {

// Paths with "/" as separator, compared as bytes; nothing here touches the file system.
bool is_absolute(std::string_view path);
// The last component; `ext`, when the name ends with it, is cut off ("a/b.txt", ".txt" -> "b").
Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext);
// Everything but the last component ("/a/b" -> "/a", "b" -> "").
Result<std::string> dirname(std::string_view path);
// The extension of the last component without its dot ("a.tar.gz" -> "gz").
Result<std::string> extname(std::string_view path);
// The parts joined with "/" and normalised; an absolute part starts the path anew.
std::string join(const std::vector<std::string>& parts);
// "." and ".." resolved without touching the file system; "" becomes ".".
std::string normalize(std::string_view path);

}  // namespace orbit::path
