// Closing "main" hides it to the menu bar (with a one-time hint) unless `close_to_tray` is off;
// where no panel shows the menu-bar icon it minimises the window instead.
#pragma once

#include <string_view>

#include "orbit/app.h"

namespace halvenor {

inline constexpr std::string_view FIRST_CLOSE_HINT_TITLE = "Halvenor работает в фоне";
inline constexpr std::string_view FIRST_CLOSE_HINT_BODY =
    "Приложение продолжит следить за станциями. Открыть — из значка в меню-баре; выйти полностью — «Выйти из Halvenor».";

// The window-event hook (main thread): acts on close requests only.
void handle_close_to_tray(orbit::App& app, const orbit::Window& window, const orbit::WindowEvent& event);

}  // namespace halvenor
