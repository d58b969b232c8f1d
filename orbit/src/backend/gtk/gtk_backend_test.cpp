#include <gtest/gtest.h>
TEST(GtkBackend, Placeholder) {}
