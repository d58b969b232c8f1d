#pragma once

// Libraries that only some paths of the program need (archive extraction, signature checks,
// image decoding, URL patterns, ...) are opened the first time one of their entry points is
// wanted, not when the program starts: a second launch, which only hands its arguments to
// the first instance and ends, then maps none of them. A library is found by its soname, the
// way the dynamic linker finds the ones the program is linked with, and stays loaded for the
// life of the process.
//
// A table lists the entry points with an X-macro; its members carry the functions' own names,
// so a call reads `archive().archive_read_new()`:
//
//   #define ARCHIVE_ENTRY_POINTS(X) X(archive_read_new) X(archive_read_free)
//   ORBIT_DYNLIB_TABLE(Archive, ARCHIVE_ENTRY_POINTS)
//   const Archive* archive = orbit::dynlib::open<Archive>("libarchive.so.13", error);
//
// Names that a library's header renames with a macro (ICU's version suffix, PCRE2's code
// unit width) are bound under the renamed symbol.

#include <string>

namespace orbit::dynlib {

// Opens one library and looks its entry points up, keeping the first failure.
class Binder {
 public:
  explicit Binder(const char* soname);

  template <class Function>
  void bind(Function*& slot, const char* symbol) {
    slot = reinterpret_cast<Function*>(find(symbol));
  }

  // Empty when the library was opened and every entry point found, otherwise why not.
  const std::string& error() const { return m_error; }

 private:
  void* find(const char* symbol);

  const char* m_soname;
  void* m_handle = nullptr;
  std::string m_error;
};

template <class Table>
struct Loaded {
  Table table;
  std::string error;
};

// The table of `soname`, bound once per process (later calls give the first answer, whatever
// soname they name); null with `error` set when the library or an entry point is missing.
template <class Table>
const Table* open(const char* soname, std::string* error = nullptr) {
  static const Loaded<Table> loaded = [soname] {
    Loaded<Table> result;
    Binder binder(soname);
    Table::bind_all(binder, result.table);
    result.error = binder.error();
    return result;
  }();
  if (!loaded.error.empty()) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.table;
}

}  // namespace orbit::dynlib

#define ORBIT_DYNLIB_SYMBOL_(name) #name
#define ORBIT_DYNLIB_SYMBOL(name) ORBIT_DYNLIB_SYMBOL_(name)
#define ORBIT_DYNLIB_MEMBER_(name) decltype(&::name) name = nullptr;
#define ORBIT_DYNLIB_BIND_(name) binder.bind(table.name, ORBIT_DYNLIB_SYMBOL(name));

// A struct `Type` with one function pointer per entry point that `LIST(X)` names.
#define ORBIT_DYNLIB_TABLE(Type, LIST)                                   \
  struct Type {                                                          \
    LIST(ORBIT_DYNLIB_MEMBER_)                                           \
    static void bind_all(::orbit::dynlib::Binder& binder, Type& table) { \
      LIST(ORBIT_DYNLIB_BIND_)                                           \
    }                                                                    \
  }
