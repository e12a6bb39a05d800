#include <gtest/gtest.h>
TEST(Spool, Placeholder) {}
