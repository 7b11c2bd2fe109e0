// The handle tables and the connection record, compiled from the module's
// private headers with tables of their own.

#include "client/flat/detail/Connection.h"
#include "client/flat/detail/Slot.h"

#include <gtest/gtest.h>
#include <tarvo/Exceptions.h>
#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

// These lines give the tables used below their static storage, one per element type, so the
// entries and the free list are shared by all tests in the process.
TARVO_FLAT_SLOT_STORAGE(tarvo::MultiBuffer*);
TARVO_FLAT_SLOT_STORAGE(tarvoflat::Connection*);

namespace {
struct Thing {
    int n;
};
} // namespace
TARVO_FLAT_SLOT_STORAGE(Thing*);
TARVO_FLAT_SLOT_STORAGE(const Thing*);

using tarvoflat::Connection;
using Table = tarvoflat::Slot<Thing*>;

namespace {

// Starts each test from an empty table. The table is static and outlives a test, so both parts are
// reset together: firstFree is an index into slots, and an old one would point past the end of the
// cleared vector. The value -1 means that no entry is free.
class SlotTest : public ::testing::Test {
protected:
    SlotTest()
    {
        Table::slots.clear();
        Table::firstFree = -1;
    }
    Thing things[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
};

TEST(Slot, StartsEmptyWithoutFreeEntries)
{
    // A table no other test touches.
    using Untouched = tarvoflat::Slot<const Thing*>;
    EXPECT_TRUE(Untouched::slots.empty());
    EXPECT_EQ(Untouched::firstFree, -1);
}

TEST_F(SlotTest, WorkedSequenceReusesMostRecentlyReleasedFirst)
{
    EXPECT_EQ(Table::addValue(&things[0]), 0);
    EXPECT_EQ(Table::addValue(&things[1]), 1);
    EXPECT_EQ(Table::addValue(&things[2]), 2);
    // Releasing 1 and then 0 leaves 0 at the head of the free list with 1 behind it. The next two
    // adds therefore take 0 and 1, and the third finds the list empty and appends entry 3.
    Table::clearValue(1);
    Table::clearValue(0);
    EXPECT_EQ(Table::getValue(0), nullptr);
    EXPECT_EQ(Table::getValue(1), nullptr);
    EXPECT_EQ(Table::getValue(2), &things[2]);

    EXPECT_EQ(Table::addValue(&things[3]), 0);
    EXPECT_EQ(Table::addValue(&things[4]), 1);
    EXPECT_EQ(Table::addValue(&things[5]), 3);
    // Six adds with two reused entries leave four slots and a drained free list.
    EXPECT_EQ(Table::firstFree, -1);
    EXPECT_EQ(Table::slots.size(), 4u);
    EXPECT_EQ(Table::getValue(0), &things[3]);
    EXPECT_EQ(Table::getValue(1), &things[4]);
    EXPECT_EQ(Table::getValue(3), &things[5]);
}

TEST_F(SlotTest, NegativeAndOutOfRangeHandlesAreInvalid)
{
    Table::addValue(&things[0]);
    Table::addValue(&things[1]);
    // With two entries, 2 is the first handle past the end. The extremes check that the range test
    // itself does not overflow.
    for (int handle : {-1, -2, INT_MIN, 2, 3, INT_MAX})
        EXPECT_EQ(Table::getValue(handle), nullptr) << handle;
}

TEST_F(SlotTest, ReleasingOutOfRangeChangesNothing)
{
    Table::addValue(&things[0]);
    for (int handle : {-1, INT_MIN, 1, INT_MAX})
        Table::clearValue(handle);
    EXPECT_EQ(Table::firstFree, -1);
    EXPECT_EQ(Table::getValue(0), &things[0]);
    // Getting 1 here shows that none of the refused handles was put on the free list.
    EXPECT_EQ(Table::addValue(&things[1]), 1);
}

TEST_F(SlotTest, TablesOfDifferentTypesAreIndependent)
{
    // Handle 0 is in use in one table and still null in the other, so the same number means
    // something different for each type.
    EXPECT_EQ(Table::addValue(&things[0]), 0);
    EXPECT_EQ(tarvoflat::Slot<Connection*>::getValue(0), nullptr);
}

#ifndef NDEBUG
using SlotDeathTest = SlotTest;

// Releasing an entry twice would put it on the free list twice and hand it out to two owners. The
// pattern includes the quotes around the expression, so it cannot match the `!valid' assertion.
// The statement runs in a child process, and the table here keeps its state.
TEST_F(SlotDeathTest, ReleasingAFreeEntryFailsTheAssertion)
{
    Table::addValue(&things[0]);
    Table::clearValue(0);
    EXPECT_DEATH(Table::clearValue(0), "`valid'");
}

TEST_F(SlotDeathTest, ReusingAnEntryInUseFailsTheAssertion)
{
    Table::addValue(&things[0]);
    Table::firstFree = 0; // a corrupt free list
    EXPECT_DEATH(Table::addValue(&things[1]), "`!valid'");
}
#endif

// ---- last error -----------------------------------------------------------

struct Mapping {
    // Names the row in failure messages and in the test name, so it must be unique and made of
    // letters, digits and underscores.
    const char* what;
    std::function<void()> raise;
    int code;
    int subCode;
    std::string text;
};

// GoogleTest finds this by argument lookup; without it a failing row would be printed as raw
// bytes.
void PrintTo(const Mapping& m, std::ostream* os) { *os << m.what; }

class HandleExceptionTest : public ::testing::TestWithParam<Mapping> {};

TEST_P(HandleExceptionTest, RecordsCodeSubCodeAndText)
{
    Connection c;
    // Something recorded before must be replaced in all three parts.
    c.lastErrorCode = 77;
    c.lastErrorSubCode = 99;
    c.lastErrorString = "stale";
    try {
        GetParam().raise();
        FAIL() << "nothing thrown";
    } catch (...) {
        // handleException takes no argument and has to work from the exception being handled, so
        // it must be called inside the catch block.
        c.handleException();
    }
    EXPECT_EQ(c.lastErrorCode, GetParam().code);
    EXPECT_EQ(c.lastErrorSubCode, GetParam().subCode);
    EXPECT_EQ(c.lastErrorString, GetParam().text);
}

using tarvo::ProtocolException;

// Expected text is taken from what() of an equal exception where the wording may depend on the
// platform or library. In io_all_bits the unsigned code 0xFFFFFFFF has to come out as the int -1.
// Anything without a code of its own, even a thrown int, is recorded as 255 with sub code 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, HandleExceptionTest,
    ::testing::Values(
        Mapping{"io", [] { throw tarvo::IOException(ECONNRESET); }, 1, ECONNRESET,
                tarvo::IOException(ECONNRESET).what()},
        Mapping{"io_all_bits", [] { throw tarvo::IOException(0xFFFFFFFFul); }, 1, -1,
                tarvo::IOException(0xFFFFFFFFul).what()},
        Mapping{"protocol", [] { throw ProtocolException(ProtocolException::UNKNOWN_DATAREF, false, 0); }, 2, 2,
                "tarvo::ProtocolException: unknown dataref"},
        Mapping{"protocol_other", [] { throw ProtocolException(ProtocolException::OTHER_ERROR, true, 3); }, 2,
                255, ProtocolException(ProtocolException::OTHER_ERROR, true, 3).what()},
        Mapping{"not_connected", [] { throw tarvo::NotConnectedException(); }, 2250, 0,
                tarvo::NotConnectedException().what()},
        Mapping{"type_mismatch", [] { throw tarvo::TypeMismatchException(); }, 4, 0,
                "tarvo::TypeMismatchException"},
        Mapping{"invalid_id", [] { throw tarvo::InvalidIDException(); }, 5, 0, "tarvo::InvalidIDException"},
        Mapping{"plain_exception", [] { throw tarvo::Exception("tarvo::Exception: plain"); }, 255, 0,
                "tarvo::Exception: plain"},
        Mapping{"standard", [] { throw std::invalid_argument("bad argument"); }, 255, 0, "bad argument"},
        Mapping{"memory", [] { throw std::bad_alloc(); }, 255, 0, std::bad_alloc().what()},
        Mapping{"unknown_type", [] { throw 42; }, 255, 0, "<Exception of an unknown type>"}),
    [](const ::testing::TestParamInfo<Mapping>& info) { return std::string(info.param.what); });

TEST(ConnectionRecord, StartsUnconnectedWithoutError)
{
    Connection c;
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(c.lastErrorCode, 0);
    EXPECT_EQ(c.lastErrorSubCode, 0);
    EXPECT_TRUE(c.lastErrorString.empty());
    EXPECT_TRUE(c.multiBufferIDs.empty());
}

TEST(ConnectionRecord, DestructionReleasesItsBufferHandlesInAscendingOrder)
{
    using Buffers = tarvoflat::BufferTable;
    // Made with new so that the test decides when the destructor runs and can look at the table
    // afterwards.
    auto* c = new Connection;
    tarvo::MultiBuffer* a = &c->createMultiGetter();
    tarvo::MultiBuffer* b = &c->createMultiSetter();
    int first = Buffers::addValue(a);
    int second = Buffers::addValue(b);
    // Inserted in reverse, so that the release order checked below cannot come from the order of
    // insertion. On an empty table first is 0 and second is 1.
    c->multiBufferIDs.insert(second);
    c->multiBufferIDs.insert(first);
    delete c;
    EXPECT_EQ(Buffers::getValue(first), nullptr);
    EXPECT_EQ(Buffers::getValue(second), nullptr);
    // Released low to high: the higher handle is the head of the free list.
    EXPECT_EQ(Buffers::firstFree, second);
}

} // namespace
