#include "orbit/services/deep_link.h"

#include <algorithm>

#include "desktop_registration.h"

#include "orbit/log.h"

namespace orbit {

namespace {

class DeepLinkService final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  Result<void> setup(App& app) override {
    const auto& plugins = app.context().config.plugins;
    if (auto it = plugins.find("deep-link"); it != plugins.end()) {
      const auto& config = *it;
      if (!config.is_object() || !config.contains("desktop") || !config["desktop"].is_object())
        return Error("invalid deep-link configuration: expected {\"desktop\": {\"schemes\": [...]}}");
      const auto& schemes = config["desktop"].value("schemes", ordered_json::array());
      if (!schemes.is_array()) return Error("invalid deep-link configuration: `schemes` must be an array");
      for (const auto& scheme : schemes) {
        if (!scheme.is_string()) return Error("invalid deep-link configuration: schemes must be strings");
        m_schemes.push_back(scheme.get<std::string>());
      }
    }
    // The desktop hands addresses of the schemes to the program it has registered for them.
    deep_link::register_schemes_at_start(app, m_schemes);
    // Addresses this launch was started with, announced once the event loop runs (after
    // the application's set-up, which registers its listener).
    json urls = json::array();
    auto args = process_arguments();
    for (size_t i = 1; i < args.size(); ++i)
      if (matches_scheme(args[i])) urls.push_back(args[i]);
    if (!urls.empty()) {
      App handle = app;
      app.post([handle, urls] { handle.emit(kDeepLinkEvent, urls); });
    }
    return {};
  }

  // Schemes are case-insensitive, so "HALVENOR://alerts" is announced as the system would
  // announce it to a running program; the listener's URL parser lower-cases the scheme.
  bool matches_scheme(const std::string& arg) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& scheme : m_schemes) {
      if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
      if (std::equal(scheme.begin(), scheme.end(), arg.begin(),
                     [&](char a, char b) { return lower(a) == lower(b); }))
        return true;
    }
    return false;
  }

  const std::vector<std::string>& schemes() const { return m_schemes; }

 private:
  std::vector<std::string> m_schemes;
};

}  // namespace

std::unique_ptr<Plugin> deep_link_service() { return std::make_unique<DeepLinkService>(); }

std::vector<std::string> deep_link_schemes(const App& app) {
  if (auto* service = app.plugin_as<DeepLinkService>("deep-link")) return service->schemes();
  return {};
}

}  // namespace orbit
