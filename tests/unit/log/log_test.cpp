#include <gtest/gtest.h>
#include "host/log.h"
TEST(Placeholder, Builds) { EXPECT_EQ(hollenby::logdetail::Join("a", 1), "a 1"); }
