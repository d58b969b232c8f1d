#include "updater/updater.h"

#include <cstdlib>
#include <string>

#include "orbit/log.h"
#include "orbit/services/notification.h"
#include "orbit/utf8.h"

namespace halvenor {

namespace {

// A value that is not valid UTF-8 counts as absent, as an unset variable does.
std::optional<std::string> updater_url_override() {
  const char* value = std::getenv("HALVENOR_UPDATER_URL");
  if (!value || !orbit::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<orbit::UpdateChecker> build_updater(const orbit::App& app) {
  auto builder = orbit::updater_builder(app);
  if (!builder) {
    orbit::log::warn(kUpdaterTarget, "updater builder: {}", builder.error().text());
    return std::nullopt;
  }
  if (auto address = updater_url_override()) {
    auto url = orbit::Url::parse(*address);
    if (!url) {
      orbit::log::warn(kUpdaterTarget, "HALVENOR_UPDATER_URL некорректен: {}", url.error().text());
      return std::nullopt;
    }
    auto replaced = builder->endpoints({std::move(*url)});
    if (!replaced) {
      orbit::log::warn(kUpdaterTarget, "updater endpoints: {}", replaced.error().text());
      return std::nullopt;
    }
  }
  auto checker = builder->build();
  if (!checker) {
    orbit::log::warn(kUpdaterTarget, "updater builder: {}", checker.error().text());
    return std::nullopt;
  }
  return std::move(*checker);
}

void check_updates_on_startup(orbit::App app, bool auto_download) {
  auto checker = build_updater(app);
  if (!checker) return;
  auto result = checker->check();
  if (!result) {
    orbit::log::info(kUpdaterTarget, "проверка обновлений недоступна: {}", result.error().text());
    return;
  }
  if (!result->has_value()) {
    orbit::log::info(kUpdaterTarget, "оболочка актуальна");
    return;
  }
  const orbit::Update& update = **result;
  orbit::log::info(kUpdaterTarget, "доступно обновление оболочки: {}", update.version);
  if (auto_download) {
    download_and_install_update(app, update);
    return;
  }
  orbit::show_notification(app, orbit::format("Доступно обновление Halvenor {}", update.version),
                           "Установить: значок Halvenor в меню-баре → «Проверить обновления».");
}

void check_updates_interactive(orbit::App app) {
  auto checker = build_updater(app);
  if (!checker) return;
  auto result = checker->check();
  if (!result) {
    orbit::log::warn(kUpdaterTarget, "проверка обновлений не удалась: {}", result.error().text());
    orbit::show_notification(app, "Не удалось проверить обновления", "Сервер обновлений недоступен. Попробуйте позже.");
    return;
  }
  if (!result->has_value()) {
    orbit::show_notification(
        app, "Halvenor актуальна",
        orbit::format("Установлена последняя версия {}.", app.context().package.version.to_string()));
    return;
  }
  download_and_install_update(app, **result);
}

void download_and_install_update(orbit::App app, const orbit::Update& update) {
  orbit::log::info(kUpdaterTarget, "устанавливаю обновление {}", update.version);
  auto installed = update.download_and_install(
      [](std::size_t chunk, std::optional<uint64_t> total) {
        // Without a total the records would say nothing useful, so there are none.
        if (total) orbit::log::debug(kUpdaterTarget, "updater: {}/{} байт", chunk, *total);
      },
      [] { orbit::log::info(kUpdaterTarget, "updater: загрузка завершена, устанавливаю"); });
  if (!installed) {
    orbit::log::warn(kUpdaterTarget, "обновление не установилось: {}", installed.error().text());
    orbit::show_notification(app, "Обновление не установилось",
                             "Подробности — в журнале приложения (Настройки → Открыть папку логов).");
    return;
  }
  orbit::log::info(kUpdaterTarget, "обновление установлено, перезапуск");
  app.restart();
}

}  // namespace halvenor
