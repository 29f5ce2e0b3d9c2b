/*
 * Checks the texts for byte counts at the steps between units and at the extremes of both integer
 * types' ranges.
 */
#include "core/debug/byte_size.h"

#include <gtest/gtest.h>

TEST(byte_size, units_step_above_1024)
{
    struct size_case {
        uint64_t bytes;
        const char* want;
    };
    const size_case cases[] = {
        { 0, "0.00 b" }, { 1024, "1024.00 b" }, { 1025, "1.00 kb" }, { 1572864, "1.50 mb" },
        { uint64_t(3) << 30, "3.00 gb" }, { uint64_t(1) << 50, "1024.00 tb" },
        { uint64_t(1) << 62, "4096.00 pb" }, // five divisions at most
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(UTL_format_byte_size(c.bytes), c.want);
    }
    EXPECT_EQ(UTL_format_signed_byte_size(-2048), "-2.00 kb");
    EXPECT_EQ(UTL_format_signed_byte_size(2048), "2.00 kb");
    // INT64_MIN has no positive counterpart in int64_t: its size is 2^63, and five divisions by
    // 1024 leave 2^13 = 8192.
    EXPECT_EQ(UTL_format_signed_byte_size(INT64_MIN), "-8192.00 pb");
}
