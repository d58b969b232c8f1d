// The system's text of an errno value, as the error messages of every module give it
// ("Permission denied", "No such file or directory").
#pragma once

#include <string>
#include <system_error>

namespace orbit {

inline std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace orbit
