/*
 * Passes whenever it runs, so it proves only that the test compiles, links and starts.
 */
#include <gtest/gtest.h>
TEST(IntegrationPlaceholder, Builds) { SUCCEED(); }
