// The GTK backend as a module of its own, liborbit-backend-gtk.so, for the program that users
// run. That program links the module's loader (module_loader.cpp), which holds no toolkit
// code, instead of the backend: a launch that ends before its application is built (a second
// launch that hands over to the first) loads neither GTK nor WebKitGTK.
//
// The module takes the platform's own functions (logging, URLs, the responder) from the
// program that loads it, which exports them for it (module_exports.list), so that a process
// holds one copy of the platform and of its state.
//
// Thread-safety: the loader's factory runs on the main thread, like the backend it makes.
#pragma once

namespace orbit::gtk {

inline constexpr const char* kModuleFile = "liborbit-backend-gtk.so";

// The module's one entry, extern "C" orbit::Backend* orbit_gtk_backend_create(): a new GTK
// backend that the caller owns, or null when it could not be made.
inline constexpr const char* kModuleEntry = "orbit_gtk_backend_create";

}  // namespace orbit::gtk
