#include "orbit/services/opener.h"

namespace orbit {

namespace {

// A click with Shift held on an ordinary web, mail or telephone link goes to the opener's
// "open_url" command instead of the window. The gate decides whether the page may call it.
constexpr const char* kPageScript = R"JS((function () {
  document.addEventListener("click", function (e) {
    if (!e.shiftKey || e.defaultPrevented || e.button !== 0) return;
    var a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    var href = a.href;
    if (!/^(https?:|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    if (window.__ORBIT_INTERNALS__)
      window.__ORBIT_INTERNALS__.invoke("plugin:opener|open_url", { url: href }).catch(function () {});
  });
})();
)JS";

class OpenerService final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override { return {kPageScript}; }
};

}  // namespace

std::unique_ptr<Plugin> opener_service() { return std::make_unique<OpenerService>(); }

Result<void> open_with_default_handler(const App& app, const std::string& target) {
  return app.backend().open_external(target);
}

}  // namespace orbit
