/*
 * Checks that a Result converts from a plain value or from error(), and that ok() tells the two
 * apart.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

using namespace tarnweave;

TEST(Result, CarriesAValueOrAnErrorText) {
    Result<int> good = 5;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    Result<int> bad = error("SynthDef not found: x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "SynthDef not found: x");
    Status s = ok_status();
    EXPECT_TRUE(s.ok());
}
