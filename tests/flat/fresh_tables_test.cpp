// Handle numbers from tables nobody used before: this executable holds one
// test so that it always starts from a freshly loaded library.

#include "FlatFixture.h"
#include "HandleCalls.h"

using namespace tarvo::test;

namespace {

using FlatFreshTables = FlatTest;

TEST_F(FlatFreshTables, HandlesCountUpAndAreReusedMostRecentFirst)
{
    // The two tables are independent: both start at 0.
    int c0 = open();
    EXPECT_EQ(c0, 0);
    EXPECT_EQ(tarvo_multi_create_getter(c0), 0);
    EXPECT_EQ(tarvo_multi_create_setter(c0), 1);
    int c1 = open(other);
    EXPECT_EQ(c1, 1);

    // Destroying the connection releases its buffers 0 and 1, in that order.
    destroy(c0);
    for (int handle : {0, 1})
        for (const HandleCall& c : bufferCalls(c1))
            EXPECT_TRUE(c.failsCleanly(handle)) << c.name << " with handle " << handle;
    EXPECT_EQ(tarvo_multi_create_getter(c1), 1);
    EXPECT_EQ(tarvo_multi_create_setter(c1), 0);

    // The worked sequence on the buffer table: 0, 1, 2; release 1 and 0;
    // then 0, 1, 3.
    EXPECT_EQ(tarvo_multi_create_getter(c1), 2);
    EXPECT_EQ(tarvo_multi_destroy_buffer(c1, 1), 0);
    EXPECT_EQ(tarvo_multi_destroy_buffer(c1, 0), 0);
    EXPECT_EQ(tarvo_multi_create_getter(c1), 0);
    EXPECT_EQ(tarvo_multi_create_getter(c1), 1);
    EXPECT_EQ(tarvo_multi_create_getter(c1), 3);

    // The connection table reuses 0 next.
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(open(), 2);
}

} // namespace
