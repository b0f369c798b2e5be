#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/format.hpp"

using namespace tavro;

TEST(Error, SentinelIdentitySurvivesWrapping) {
    Error other = Error::sentinel("not found");  // same text, other identity
    Error e = errorf("device: %w", errNotFound);
    EXPECT_EQ(e.message(), "device: not found");
    EXPECT_TRUE(e.is(errNotFound));
    EXPECT_FALSE(e.is(other));
    Error deeper = errorf("outer: %w", errorf("middle: %w", e));
    EXPECT_EQ(deeper.message(), "outer: middle: device: not found");
    EXPECT_TRUE(deeper.is(errNotFound));
    // %v embeds the text but does not wrap.
    EXPECT_FALSE(errorf("device: %v", errNotFound).is(errNotFound));
    EXPECT_EQ(deeper.unwrap().message(), "middle: device: not found");
}
