// The tray plug-in's factory (tray_plugin.cpp says what it does).
#pragma once

#include <memory>

#include "menu_plugin.h"
#include "resources.h"

namespace orbit {

std::unique_ptr<Plugin> make_tray_plugin(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuDisplays> displays);

}  // namespace orbit
