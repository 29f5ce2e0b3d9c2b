#include "platform/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

// A process started with a soft limit below its hard one (as a desktop session starts programs) gets the hard one.
TEST(descriptor_limit, the_soft_limit_is_raised_to_the_hard_one)
{
    rlimit started {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
    if (started.rlim_max == RLIM_INFINITY || started.rlim_max < 256)
        GTEST_SKIP() << "this system gives no hard limit to raise to";
    rlimit lowered = started;
    lowered.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(platform_descriptor_limit(), 128u);

    platform_raise_descriptor_limit();
    EXPECT_EQ(platform_descriptor_limit(), static_cast<size_t>(started.rlim_max));
    platform_raise_descriptor_limit(); // already there: nothing changes
    EXPECT_EQ(platform_descriptor_limit(), static_cast<size_t>(started.rlim_max));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
}
