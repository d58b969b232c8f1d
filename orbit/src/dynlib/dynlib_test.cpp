#include "dynlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

// zlib: a small library this test does not link, so it is opened here for the first time.
#define ZLIB_ENTRY_POINTS(X) X(zlibVersion) X(crc32)
ORBIT_DYNLIB_TABLE(Zlib, ZLIB_ENTRY_POINTS);

#define ABSENT_ENTRY_POINTS(X) X(zlibVersion)
ORBIT_DYNLIB_TABLE(Absent, ABSENT_ENTRY_POINTS);

// A table whose second entry point the library lacks.
struct Partial {
  const char* (*version)() = nullptr;
  void (*missing)() = nullptr;
  static void bind_all(orbit::dynlib::Binder& binder, Partial& table) {
    binder.bind(table.version, "zlibVersion");
    binder.bind(table.missing, "orbit_no_such_entry_point");
  }
};

TEST(Dynlib, ATableIsBoundOnceAndCallsTheLibrary) {
  std::string error;
  const Zlib* zlib = orbit::dynlib::open<Zlib>("libz.so.1", &error);
  ASSERT_NE(zlib, nullptr) << error;
  EXPECT_EQ(error, "");
  EXPECT_STREQ(zlib->zlibVersion(), ZLIB_VERSION);
  const unsigned char text[] = "123456789";
  EXPECT_EQ(zlib->crc32(0, text, 9), 0xCBF43926u);
  EXPECT_EQ(orbit::dynlib::open<Zlib>("libz.so.1"), zlib);
}

// A missing library or entry point is an error that names it, the same on every call.
TEST(Dynlib, AMissingLibraryOrEntryPointIsAClearError) {
  for (int call = 0; call < 2; ++call) {
    std::string error;
    EXPECT_EQ(orbit::dynlib::open<Absent>("liborbit-absent.so.7", &error), nullptr);
    EXPECT_EQ(error.rfind("could not load liborbit-absent.so.7: ", 0), 0u) << error;
    error.clear();
    EXPECT_EQ(orbit::dynlib::open<Partial>("libz.so.1", &error), nullptr);
    EXPECT_EQ(error, "libz.so.1 has no orbit_no_such_entry_point");
  }
}

}  // namespace
