#include "updater/updater.h"

#include <cstdlib>
#include <string>

#include "orbit/log.h"
#include "orbit/services/notification.h"

namespace halvenor {

namespace {

// A value that is not valid UTF-8 counts as absent, as an unset variable does.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not scalar values.
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> updater_url_override() {
  const char* value = std::getenv("HALVENOR_UPDATER_URL");
  if (!value || !is_utf8(value)) return std::nullopt;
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
