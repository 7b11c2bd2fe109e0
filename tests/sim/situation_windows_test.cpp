// Paths for situations as Windows reads them: backslashes separate, and
// names Windows would turn into another file or a device are refused.

#include "TempDir.h"
#include "sim/SituationDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace tarvo::sim;
using namespace tarvo::sim::test;

namespace {

// Writes through backslash paths, first into an existing directory and then into one still to be
// made, then tries names that must fail with a reason and leave no file behind.
TEST(SituationDirWindows, BackslashesSeparateAndSpecialNamesAreRefused)
{
    TempDir root, outside;
    ASSERT_TRUE(std::filesystem::create_directory(root.path + "/plain"));
    SituationDir dir(root.path);
    std::string why;

    EXPECT_TRUE(dir.write("plain\\d.sit", "D", why)) << why;
    EXPECT_TRUE(exists(root.path + "/plain/d.sit"));
    EXPECT_TRUE(dir.write("made\\here.sit", "E", why)) << why;
    EXPECT_TRUE(exists(root.path + "/made/here.sit"));

    for (const char* refused : {"\\x.sit", "\\\\server\\share\\x.sit", "plain\\..\\..\\x.sit", "..\\x.sit",
                                "C:x.sit", "C:\\x.sit", "x.sit:stream", "x.sit.", "x.sit ", "plain.\\x.sit",
                                "nul", "NUL.txt", "con", "plain\\com1.sit", "lpt9", "a<b.sit", "a?.sit",
                                "caf\xc3\xa9.sit", "plain\\"}) {
        EXPECT_FALSE(dir.write(refused, "X", why)) << refused;
        EXPECT_FALSE(why.empty()) << refused;
    }
    EXPECT_FALSE(exists(outside.path + "/x.sit"));
    // Where ..\x.sit would land, and plain\..\..\x.sit too: the first .. only undoes plain, the
    // second climbs above the root.
    EXPECT_FALSE(exists(root.path + "/../x.sit"));
    // Windows drops trailing dots and spaces, so "x.sit." would end up here; x.sit:stream would
    // also create this file, to hold the stream.
    EXPECT_FALSE(exists(root.path + "/x.sit"));
}

} // namespace
