/*
 * Checks a cursor that reads a message's arguments in order, each as the type asked for: integers
 * widen to long and float but not to double, and a mismatch gives an error that names the
 * argument.
 */
#include <gtest/gtest.h>

#include "core/osc.hpp"

using namespace tarnweave::osc;

TEST(OscArgs, TypedAccessAndItsErrorTexts) {
    std::vector<Value> v{std::int32_t{-5}, 1.5f, std::string("freq"), 2.25, std::int64_t{1} << 40, true,
                         Array{},          Nil{}};
    Args a(v);
    EXPECT_EQ(*a.long_(), -5);
    EXPECT_EQ(*a.float_(), 1.5f);
    EXPECT_EQ(*a.str(), "freq");
    EXPECT_EQ(*a.double_(), 2.25);
    EXPECT_EQ(*a.long_(), std::int64_t{1} << 40);
    // A refused read still uses up its argument, so the errors count 6, 7, 8; only the read after
    // the end leaves the cursor where it is.
    auto b = a.int_();
    EXPECT_EQ(b.error(), "expected an integer as argument 6, got a boolean");
    EXPECT_EQ(a.int_().error(), "expected an integer as argument 7, got an unsupported type");
    EXPECT_EQ(a.str().error(), "expected a string as argument 8, got nil");
    EXPECT_EQ(a.int_().error(), "expected an integer as argument 9, message ended");
    EXPECT_EQ(a.pos(), 8u) << "an ended message does not move the cursor";

    std::vector<Value> one{std::int32_t{3}};
    Args d(one);
    EXPECT_EQ(d.double_().error(), "expected a double as argument 1, got an integer");
    Args f(one);
    EXPECT_EQ(*f.float_(), 3.0f);
    std::vector<Value> fl{0.5f, std::int32_t{7}};
    Args g(fl);
    EXPECT_FALSE(g.int_().ok());
    EXPECT_EQ(*g.int_(), 7) << "the cursor moved past the float";
    Args none(std::span<const Value>{});
    EXPECT_EQ(none.int_().error(), "expected an integer as argument 1, message ended");
}
