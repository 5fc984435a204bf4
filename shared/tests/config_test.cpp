#include "config.h"
#include <gtest/gtest.h>
TEST(Config, Placeholder) { EXPECT_EQ(norrith::default_config().get("loglevel"), "3"); }
