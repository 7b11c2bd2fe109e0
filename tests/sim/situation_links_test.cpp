// Symbolic links in the situation directory are never followed.

#include "TempDir.h"
#include "sim/SituationDir.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

// Plants two links in the root, one to a directory and one to a file, and checks that writes
// through them fail with a reason and leave nothing outside.
TEST(SituationDir, RefusesSymbolicLinks)
{
    TempDir root, outside;
    ASSERT_EQ(::symlink(outside.path.c_str(), (root.path + "/out").c_str()), 0);
    // The target does not exist, so a write that followed this link would create it.
    ASSERT_EQ(::symlink((outside.path + "/target").c_str(), (root.path + "/link.sit").c_str()), 0);
    SituationDir dir(root.path);
    std::string why;
    for (const char* refused : {"out/x.sit", "link.sit", "out/deeper/x.sit"}) {
        EXPECT_FALSE(dir.write(refused, "X", why)) << refused;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_FALSE(exists(outside.path + "/x.sit"));
    EXPECT_FALSE(exists(outside.path + "/target"));
    EXPECT_FALSE(exists(outside.path + "/deeper"));
}

} // namespace
