// The window origin: the origin text of a web view's start address, which the local page
// origin names in "Access-Control-Allow-Origin". The URL Standard serialises the origin of a
// non-special scheme such as the local one as "null", so the text is put together here.
#include <string>

#include "orbit/assets.h"
#include "orbit/url.h"

namespace orbit {

std::string window_origin_of(std::string_view start_address) {
  auto url = Url::parse(start_address);
  if (!url || url->scheme() == "data") return "null";
  std::string origin = url->scheme();
  origin.append("://");
  origin.append(url->hostname());
  if (url->port()) {
    origin.push_back(':');
    origin.append(std::to_string(*url->port()));
  }
  return origin;
}

}  // namespace orbit
