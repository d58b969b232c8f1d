// The constructor-string parser of the URL Pattern Standard: splits a text such as
// "https://:user@example.com/books/:id?q=*" into the components of a UrlPatternInit without
// interpreting them, using the lenient tokenizer so that pattern syntax inside a component
// does not end it early. Pure; any thread.
#pragma once

#include <string_view>

#include "orbit/result.h"
#include "orbit/urlpattern.h"

namespace orbit::urlpattern_detail {

// Fails when the protocol part is itself an invalid pattern; other faults surface later,
// when the components are compiled.
Result<UrlPatternInit> parse_constructor_string(std::string_view input);

}  // namespace orbit::urlpattern_detail
