#include <gtest/gtest.h>
TEST(AutoDrivePlaceholder, Empty) {}
