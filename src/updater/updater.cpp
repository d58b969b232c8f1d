#include "updater/updater.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

// The update work of this process: every check and installation runs as an UpdateTask.
// One installation at a time: two would replace the one bundle in turn and both restart
// the program. Once an installation has asked for the restart, no update task may start
// or still run: the restart ends the process, and work left on a worker would log into
// the log writer that the process's exit tears down.
class UpdateWork {
 public:
  static UpdateWork& instance() {
    static UpdateWork work;
    return work;
  }

  // Registers a task of the calling thread. False (after an INFO record while an
  // installation runs; silently once the restart is under way): the task must end at once.
  bool begin_task() {
    std::lock_guard lock(m_mutex);
    if (m_restarting) return false;
    if (m_installing) {
      // Under the lock: the restart waits for this record to be written.
      orbit::log::info(kUpdaterTarget, "обновление уже устанавливается");
      return false;
    }
    ++m_running;
    ++t_held;
    return true;
  }
  void end_task() {
    std::lock_guard lock(m_mutex);
    --m_running;
    --t_held;
    m_changed.notify_all();
  }
  // Claims the one installation. False (after an INFO record): another one runs.
  bool begin_installation() {
    std::lock_guard lock(m_mutex);
    if (m_installing || m_restarting) {
      if (!m_restarting) orbit::log::info(kUpdaterTarget, "обновление уже устанавливается");
      return false;
    }
    m_installing = true;
    return true;
  }
  void end_installation() {
    std::lock_guard lock(m_mutex);
    m_installing = false;
  }
  // After a successful installation: refuses every further task and waits until the tasks
  // of other threads have ended (a check still waiting for the feed ends within the
  // network time-outs).
  void prepare_restart() {
    std::unique_lock lock(m_mutex);
    m_restarting = true;
    m_changed.wait(lock, [this] { return m_running == t_held; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_running = 0;  // tasks of every thread
  bool m_installing = false;
  bool m_restarting = false;
  static thread_local int t_held;  // tasks of the calling thread, nested ones included
};
thread_local int UpdateWork::t_held = 0;

// An UpdateTask for as long as the object lives; `started` false when it was refused.
class UpdateTask {
 public:
  UpdateTask() : m_started(UpdateWork::instance().begin_task()) {}
  ~UpdateTask() {
    if (m_started) UpdateWork::instance().end_task();
  }
  UpdateTask(const UpdateTask&) = delete;
  UpdateTask& operator=(const UpdateTask&) = delete;
  bool started() const { return m_started; }

 private:
  bool m_started;
};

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
  UpdateTask task;
  if (!task.started()) return;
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
  UpdateTask task;
  if (!task.started()) return;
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
  UpdateTask task;
  if (!task.started()) return;
  UpdateWork& work = UpdateWork::instance();
  if (!work.begin_installation()) return;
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
    work.end_installation();
    return;
  }
  orbit::log::info(kUpdaterTarget, "обновление установлено, перезапуск");
  work.prepare_restart();
  app.restart();
}

}  // namespace halvenor
