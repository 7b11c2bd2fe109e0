// A zero count in a batch copy means "the rest of the entry", so a null
// caller array must be refused rather than written through.
#include <gtest/gtest.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/XPlane.h>

#include <stdexcept>

using namespace tarvo;

TEST(BatchNullArrays, RefusedWhenACopyWouldTouchThemAndNothingChanges)
{
    XPlane xplane;
    MultiGetter& batch = xplane.createMultiGetter();
    batch.addFloatArray("f", 3, 0);
    batch.addIntArray("i", 2, 0);
    batch.addByteArray("b", 4, 0);

    EXPECT_THROW(batch.getFloatArray(0, nullptr, 0, 0), std::invalid_argument);
    EXPECT_THROW(batch.setIntArray(1, nullptr, 0, 1), std::invalid_argument);
    EXPECT_THROW(batch.getByteArray(2, nullptr, 2, 0), std::invalid_argument);
    EXPECT_FALSE(batch.isFinalized());

    // Nothing would be copied: a null array is harmless there.
    EXPECT_EQ(batch.getFloatArray(0, nullptr, 0, 3), 0u);
    EXPECT_EQ(batch.setByteArray(2, nullptr, 0, 9), 0u);
}
