#include "lib/navigation_policy.h"

#include <string>

#include "lib/main_window.h"
#include "orbit/assets.h"
#include "orbit/log.h"

namespace halvenor {
namespace {

constexpr std::string_view kLogTarget = "halvenor_desktop_lib";

// Scheme, "://", host and, only when the address carries one, ":" and the port. The parser
// has already dropped a default port, so an https address written with ":443" has none.
std::string origin_text(const orbit::Url& target) {
  std::string text = target.scheme() + "://" + target.hostname();
  if (target.port()) text += ":" + std::to_string(*target.port());
  return text;
}

}  // namespace

NavDecision decide_navigation(const orbit::Url& target, std::string_view web_origin) {
  const std::string& scheme = target.scheme();
  if (scheme == orbit::kLocalScheme || scheme == "about") return NavDecision::Allow;
  const bool web = scheme == "http" || scheme == "https";
  if (web && target.has_host() && target.hostname() == orbit::kLocalHttpHost) return NavDecision::Allow;
  if (web && origin_text(target) == web_origin) return NavDecision::Allow;
  if (web || scheme == "tel" || scheme == "mailto") return NavDecision::OpenExternally;
  return NavDecision::Block;
}

bool navigation_policy(orbit::App& app, const orbit::Url& target) {
  switch (decide_navigation(target, WEB_ORIGIN)) {
    case NavDecision::Allow:
      return true;
    case NavDecision::OpenExternally: {
      // The record names scheme and host only: paths and queries may carry personal data.
      orbit::log::info(kLogTarget, "nav → системный обработчик: {}://{}", target.scheme(), target.hostname());
      auto opened = app.backend().open_external(target.href());
      if (!opened) orbit::log::warn(kLogTarget, "не открылся внешний обработчик: {}", opened.error().text());
      return false;
    }
    case NavDecision::Block:
      orbit::log::warn(kLogTarget, "nav заблокирована: схема {}", target.scheme());
      return false;
  }
  return false;
}

}  // namespace halvenor
