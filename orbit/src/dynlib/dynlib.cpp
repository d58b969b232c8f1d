/*
 * Binder opens a library with dlopen at construction and looks symbols up with dlsym, recording
 * only the first failure.
 */
#include "dynlib.h"

#include <dlfcn.h>

namespace orbit::dynlib {

Binder::Binder(const char* soname) : m_soname(soname) {
  m_handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    const char* reason = ::dlerror();
    m_error = std::string("could not load ") + soname + ": " + (reason ? reason : "unknown reason");
  }
}

void* Binder::find(const char* symbol) {
  if (!m_handle) return nullptr;
  ::dlerror();
  void* address = ::dlsym(m_handle, symbol);
  // Only the first missing piece is named; later ones keep it.
  if (!address && m_error.empty()) m_error = std::string(m_soname) + " has no " + symbol;
  return address;
}

}  // namespace orbit::dynlib
