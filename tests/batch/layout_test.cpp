// Entries, the value buffer and the accessors of a batch: all local, no
// connection needed.

#include "BatchFixture.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace tarvo;
using namespace tarvo::test;

namespace {

// Pins down how a batch places its entries in one value buffer, when that buffer comes into being,
// and what the accessors do with good, clipped and bad arguments. GoogleTest builds a new fixture
// for each test, so a test starts from an empty batch and entry ids count up from 0 in the order
// of the add calls. An add releases the buffer, while finalize() or the first successful access
// allocates it zeroed, so the order of adds, writes and isFinalized() checks matters throughout.
// The table-driven tests further down run lists of accessors and clip cases through shared helpers
// instead of repeating them per type.
class BatchLayout : public ::testing::Test {
protected:
    // Byte offset just past the entry, so for the last entry this is the number of bytes the
    // buffer needs.
    std::size_t end(std::size_t id) const
    {
        const MultiBuffer::DataRef& ref = b.getDataRef(id);
        return ref.dataOffset + ref.getSize();
    }

    // Must stay declared before b: members are initialised in declaration order, and b's
    // initialiser calls a method on x.
    XPlane x; // never connected
    MultiGetter& b = x.createMultiGetter();
};

TEST_F(BatchLayout, MixedEntriesAreAlignedByTheirType)
{
    EXPECT_EQ(b.addInt("i"), 0u);
    EXPECT_EQ(b.addByteArray("b3", 3, 0), 1u);
    EXPECT_EQ(b.addFloat("f"), 2u);
    EXPECT_EQ(b.addDouble("d"), 3u);
    EXPECT_EQ(b.addByteArray("b5", 5, 0), 4u);
    EXPECT_EQ(b.addIntArray("i2", 2, 0), 5u);

    // Each start is the previous end rounded up to the entry's alignment. b3 fills bytes 4 to 6,
    // so the float moves from 7 to 8; the float ends at 12, so the double moves to 16; b5 ends at
    // 29, so the int array moves to 32 and ends at 40.
    const std::size_t expected[] = {0, 4, 8, 16, 24, 32};
    for (std::size_t id = 0; id < 6; ++id)
        EXPECT_EQ(b.getDataRef(id).dataOffset, expected[id]) << "entry " << id;
    EXPECT_EQ(end(5), 40u);

    EXPECT_FALSE(b.isFinalized());
    EXPECT_TRUE(b.finalize());
    EXPECT_TRUE(b.isFinalized());
    // The last element of the last entry lies inside the allocation (the
    // sanitizer build catches a short buffer here).
    const int last[] = {-7};
    // One element is written at index 1, which is the last of the two ints.
    EXPECT_EQ(b.setIntArray(5, last, 1, 1), 1u);
    EXPECT_EQ(b.getIntArray(5, 1)[0], -7);
    // Entry 0 has dataOffset 0, so its address serves as the start of the buffer. Element 1 of the
    // int array then lies at 32 + 4 = 36.
    const unsigned char* base = reinterpret_cast<const unsigned char*>(&b.getIntRef(0));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(b.getIntArray(5, 1)), base + 36);
    EXPECT_EQ(b.getByteArray(4, 0), base + 24);
}

TEST_F(BatchLayout, EntriesKeepWhatTheyWereAddedWith)
{
    b.addInt("sim/a");
    b.addFloatArray("sim/f", 7, 3);
    b.addByteArray("sim/s", 0, 12);
    const MultiBuffer::DataRef& scalar = b.getDataRef(0);
    EXPECT_EQ(scalar.name, "sim/a");
    EXPECT_EQ(scalar.type, TYPE_INT);
    // A scalar reports length 0, so isArray() is what marks an entry as an array, not its length.
    EXPECT_EQ(scalar.length, 0u);
    EXPECT_EQ(scalar.offset, 0u);
    EXPECT_FALSE(scalar.isArray());
    const MultiBuffer::DataRef& array = b.getDataRef(1);
    EXPECT_EQ(array.type, TYPE_FLOAT_ARRAY);
    EXPECT_EQ(array.length, 7u);
    // This is the third argument of the add call, kept unchanged; it is separate from dataOffset,
    // the entry's place in the value buffer.
    EXPECT_EQ(array.offset, 3u);
    EXPECT_TRUE(array.isArray());
    EXPECT_EQ(array.getSize(), 28u);
    // Zero elements give zero bytes, yet the offset of 12 is still kept.
    EXPECT_EQ(b.getDataRef(2).getSize(), 0u);
    EXPECT_EQ(b.getDataRef(2).offset, 12u);
    EXPECT_EQ(b.getDataRefCount(), 3u);
}

TEST_F(BatchLayout, ByteArraysArePackedAndADoubleAfterAnIntSitsAtEight)
{
    b.addByteArray("a", 3, 0);
    b.addByteArray("b", 2, 0);
    b.addByteArray("c", 1, 0);
    // Bytes need no alignment, so the starts are plain running sums: 0, 0 + 3 = 3, 3 + 2 = 5.
    EXPECT_EQ(b.getDataRef(1).dataOffset, 3u);
    EXPECT_EQ(b.getDataRef(2).dataOffset, 5u);

    MultiSetter& s = x.createMultiSetter();
    s.addInt("i");
    s.addDouble("d");
    // The int ends at byte 4 and the double needs a multiple of 8, which leaves bytes 4 to 7 as
    // padding. This checks the rule on a setter batch as well.
    EXPECT_EQ(s.getDataRef(1).dataOffset, 8u);
}

TEST_F(BatchLayout, EmptyArrayTakesNoBytes)
{
    b.addInt("i");
    b.addFloatArray("empty", 0, 0);
    b.addInt("j");
    // The empty array and the int after it share start 4, so equal dataOffset values do not mean
    // the same entry.
    EXPECT_EQ(b.getDataRef(1).dataOffset, 4u);
    EXPECT_EQ(b.getDataRef(2).dataOffset, 4u);
    EXPECT_EQ(end(2), 8u);

    float values[4] = {1, 2, 3, 4};
    // With no elements, even offset 0 is already at the end, so both a zero count and an explicit
    // count copy nothing and the pointer getter returns null.
    for (std::size_t offset : {0u, 1u, 100u}) {
        EXPECT_EQ(b.setFloatArray(1, values, 0, offset), 0u);
        EXPECT_EQ(b.setFloatArray(1, values, 4, offset), 0u);
        EXPECT_EQ(b.getFloatArray(1, values, 0, offset), 0u);
        EXPECT_EQ(b.getFloatArray(1, values, 4, offset), 0u);
        EXPECT_EQ(b.getFloatArray(1, offset), nullptr) << "offset " << offset;
    }
    // The getters above were handed this array as destination; its first element still holds its
    // initial value.
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(b.getInt(0), 0);
    EXPECT_EQ(b.getInt(2), 0);
}

TEST_F(BatchLayout, AddDiscardsTheValuesHeldSoFar)
{
    b.addInt("i");
    b.setInt(0, 5);
    // Adding an entry drops the buffer with the 5 in it. The read below then allocates a new
    // zeroed one, so values must be set after the last add.
    b.addFloat("f");
    EXPECT_FALSE(b.isFinalized());
    EXPECT_EQ(b.getInt(0), 0);
    EXPECT_TRUE(b.isFinalized());
}

TEST_F(BatchLayout, FreshBatchReadsZeroAndIsFinalizedByTheRead)
{
    b.addInt("i");
    b.addDouble("d");
    b.addByteArray("s", 4, 0);
    EXPECT_FALSE(b.isFinalized());
    EXPECT_EQ(b.getInt(0), 0);
    EXPECT_TRUE(b.isFinalized());
    EXPECT_EQ(b.getDouble(1), 0.0);
    // The four bytes are zero, and a zero byte ends the text at once.
    EXPECT_EQ(b.getString(2, 0), "");
}

TEST_F(BatchLayout, ConstAccessorsFinalizeToo)
{
    b.addFloat("f");
    // Going through a const reference selects the const overload, which still has to allocate the
    // buffer on first use.
    const MultiBuffer& c = b;
    EXPECT_EQ(c.getFloatRef(0), 0.0f);
    EXPECT_TRUE(b.isFinalized());
}

TEST_F(BatchLayout, ReferencesReachTheValueBuffer)
{
    b.addInt("i");
    b.addFloat("f");
    b.addDouble("d");
    b.getIntRef(0) = -3;
    b.getFloatRef(1) = 1.5f;
    b.getDoubleRef(2) = 2.25;
    EXPECT_EQ(b.getInt(0), -3);
    EXPECT_EQ(b.getFloat(1), 1.5f);
    EXPECT_EQ(b.getDouble(2), 2.25);
    b.setDouble(2, -8.5);
    const MultiBuffer& c = b;
    // Both overloads must yield the same address in the buffer, not a copy, so a value set through
    // one path is visible through the other.
    EXPECT_EQ(&c.getDoubleRef(2), &b.getDoubleRef(2));
    EXPECT_EQ(c.getDoubleRef(2), -8.5);
}

// ---- failing accessors -------------------------------------------------------------

struct Accessor {
    const char* name;
    // Type code of the entries this accessor accepts; on an entry of another type the call must
    // throw TypeMismatchException.
    unsigned char serves;
    // Takes a non-const batch so that all accessors fit in one table; the lambdas for const
    // overloads bind it to a const reference instead.
    std::function<void(MultiBuffer&, std::size_t)> call;
};

// One row per accessor and overload, with its arguments fixed except for the entry id. An accessor
// without a row here is not covered by the three failure tests below.
std::vector<Accessor> everyAccessor()
{
    // Static because the returned lambdas use these arrays after this function has returned. Two
    // elements match the count of 2 passed in the rows.
    static float f[2];
    static int i[2];
    static unsigned char u[2];
    using B = MultiBuffer;
    using C = const MultiBuffer;
    return {
        {"setInt", TYPE_INT, [](B& b, std::size_t id) { b.setInt(id, 99); }},
        {"getInt", TYPE_INT, [](B& b, std::size_t id) { (void)b.getInt(id); }},
        {"getIntRef", TYPE_INT, [](B& b, std::size_t id) { (void)b.getIntRef(id); }},
        {"getIntRef const", TYPE_INT, [](C& b, std::size_t id) { (void)b.getIntRef(id); }},
        {"setFloat", TYPE_FLOAT, [](B& b, std::size_t id) { b.setFloat(id, 99); }},
        {"getFloat", TYPE_FLOAT, [](B& b, std::size_t id) { (void)b.getFloat(id); }},
        {"getFloatRef", TYPE_FLOAT, [](B& b, std::size_t id) { (void)b.getFloatRef(id); }},
        {"getFloatRef const", TYPE_FLOAT, [](C& b, std::size_t id) { (void)b.getFloatRef(id); }},
        {"setDouble", TYPE_DOUBLE, [](B& b, std::size_t id) { b.setDouble(id, 99); }},
        {"getDouble", TYPE_DOUBLE, [](B& b, std::size_t id) { (void)b.getDouble(id); }},
        {"getDoubleRef", TYPE_DOUBLE, [](B& b, std::size_t id) { (void)b.getDoubleRef(id); }},
        {"getDoubleRef const", TYPE_DOUBLE, [](C& b, std::size_t id) { (void)b.getDoubleRef(id); }},
        {"setFloatArray", TYPE_FLOAT_ARRAY, [](B& b, std::size_t id) { b.setFloatArray(id, f, 2, 0); }},
        {"getFloatArray", TYPE_FLOAT_ARRAY, [](B& b, std::size_t id) { b.getFloatArray(id, f, 2, 0); }},
        {"getFloatArray pointer", TYPE_FLOAT_ARRAY, [](B& b, std::size_t id) { (void)b.getFloatArray(id, 0); }},
        {"setIntArray", TYPE_INT_ARRAY, [](B& b, std::size_t id) { b.setIntArray(id, i, 2, 0); }},
        {"getIntArray", TYPE_INT_ARRAY, [](B& b, std::size_t id) { b.getIntArray(id, i, 2, 0); }},
        {"getIntArray pointer", TYPE_INT_ARRAY, [](B& b, std::size_t id) { (void)b.getIntArray(id, 0); }},
        {"setByteArray", TYPE_BYTE_ARRAY, [](B& b, std::size_t id) { b.setByteArray(id, u, 2, 0); }},
        {"getByteArray", TYPE_BYTE_ARRAY, [](B& b, std::size_t id) { b.getByteArray(id, u, 2, 0); }},
        {"getByteArray pointer", TYPE_BYTE_ARRAY, [](B& b, std::size_t id) { (void)b.getByteArray(id, 0); }},
        {"setString", TYPE_BYTE_ARRAY, [](B& b, std::size_t id) { b.setString(id, "zz", 0); }},
        {"getString", TYPE_BYTE_ARRAY, [](B& b, std::size_t id) { (void)b.getString(id, 0); }},
        {"getStringPtr", TYPE_BYTE_ARRAY, [](B& b, std::size_t id) { (void)b.getStringPtr(id, 0); }},
    };
}

// One entry of every type, in this order.
const unsigned char entryTypes[] = {TYPE_INT,         TYPE_FLOAT,     TYPE_DOUBLE,
                                    TYPE_FLOAT_ARRAY, TYPE_INT_ARRAY, TYPE_BYTE_ARRAY};

// Must add entries in the order of entryTypes, since the tests use the entry id as an index into
// that table. The ids run from 0 to 5, which makes 6 the first invalid one.
void addOneOfEach(MultiBuffer& b)
{
    b.addInt("i");
    b.addFloat("f");
    b.addDouble("d");
    b.addFloatArray("fa", 2, 0);
    b.addIntArray("ia", 2, 0);
    b.addByteArray("ba", 2, 0);
}

TEST_F(BatchLayout, EveryAccessorOnAnEmptyBatchThrowsInvalidID)
{
    // With no entries there is nothing to allocate, so finalize() returns false and the batch
    // stays unfinalized, both before and after the failing accessors.
    EXPECT_FALSE(b.finalize());
    for (const Accessor& a : everyAccessor()) {
        EXPECT_THROW(a.call(b, 0), InvalidIDException) << a.name;
        EXPECT_FALSE(b.isFinalized()) << a.name;
    }
    EXPECT_FALSE(b.finalize());
}

TEST_F(BatchLayout, WrongIndexOrTypeThrowsBeforeFinalizing)
{
    addOneOfEach(b);
    // The batch is deliberately not finalized here: id and type must be checked before the buffer
    // is allocated, and one accessor that allocated first would trip the isFinalized() check. An
    // array entry does not match the scalar accessor of the same element type, so each accessor
    // fails on five of the six entries.
    for (const Accessor& a : everyAccessor()) {
        EXPECT_THROW(a.call(b, 6), InvalidIDException) << a.name;
        EXPECT_THROW(a.call(b, std::numeric_limits<std::size_t>::max()), InvalidIDException) << a.name;
        for (std::size_t id = 0; id < 6; ++id)
            if (entryTypes[id] != a.serves) {
                EXPECT_THROW(a.call(b, id), TypeMismatchException) << a.name << " on entry " << id;
            }
        EXPECT_FALSE(b.isFinalized()) << a.name;
    }
}

TEST_F(BatchLayout, WrongIndexOrTypeChangesNoValue)
{
    // The values differ from what the table's setters would write (99, "zz" or zeros), so a stray
    // write shows up in the byte comparison.
    addOneOfEach(b);
    b.setInt(0, 1);
    b.setFloat(1, 2);
    b.setDouble(2, 3);
    const float fa[] = {4, 5};
    const int ia[] = {6, 7};
    const unsigned char ba[] = {8, 9};
    b.setFloatArray(3, fa, 2, 0);
    b.setIntArray(4, ia, 2, 0);
    b.setByteArray(5, ba, 2, 0);
    const unsigned char* start = reinterpret_cast<const unsigned char*>(&b.getIntRef(0));
    const std::size_t size = end(5);
    // Copies the raw bytes of the whole buffer, here 4 + 4 + 8 + 8 + 8 + 2 = 34, so a write into a
    // neighbouring entry is noticed too.
    const std::vector<unsigned char> before(start, start + size);

    for (const Accessor& a : everyAccessor()) {
        EXPECT_THROW(a.call(b, 6), InvalidIDException) << a.name;
        for (std::size_t id = 0; id < 6; ++id)
            if (entryTypes[id] != a.serves) {
                EXPECT_THROW(a.call(b, id), TypeMismatchException) << a.name << " on entry " << id;
            }
    }
    // Reads through the pointer taken before the failing calls, which relies on those calls
    // neither releasing nor reallocating the buffer.
    EXPECT_EQ(std::vector<unsigned char>(start, start + size), before);
}

// ---- clipping --------------------------------------------------------------------------

struct Clip {
    std::size_t count;
    std::size_t offset;
    // Expected result: nothing if offset is at or past the length, otherwise the smaller of count
    // and length - offset, where a count of 0 stands for all that is left. Count 5 at offset 8 of
    // 10 gives 2.
    std::size_t copied;
};

// An entry of length 10.
const Clip clipCases[] = {
    {0, 8, 2},   // zero count: the rest from offset on
    {5, 8, 2},   // more than the room left
    {0, 10, 0},  // offset at the end
    {3, 10, 0},  //
    {0, 11, 0},  // offset past the end
    {1, 11, 0},  //
    {3, 2, 3},   // inside
    {10, 0, 10}, // exactly the whole area
    {0, 0, 10},  //
    {20, 0, 10}, //
    {1, 9, 1},   // the last element
};

// Runs the table over the copy operations of one element type, in both
// directions; T is the element type.
template <class T> struct ArrayOps {
    std::size_t (MultiBuffer::*add)(const std::string&, std::size_t, std::size_t);
    std::size_t (MultiBuffer::*set)(std::size_t, const T*, std::size_t, std::size_t);
    std::size_t (MultiBuffer::*get)(std::size_t, T*, std::size_t, std::size_t) const;
    // The copying getter and this one are overloads of one name, so the same &MultiBuffer::get...
    // expression is passed for both; the differing member types pick the right overload.
    const T* (MultiBuffer::*pointer)(std::size_t, std::size_t) const;
};

// Checks each clip case on its own batch, first writing into the entry and then reading out of it.
// The array sits between two ints that have to stay zero, so a copy that runs over its area can be
// seen.
template <class T> void checkClipping(const ArrayOps<T>& ops)
{
    for (const Clip& c : clipCases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count << " offset " << c.offset);
        // A new object per case gives a zeroed buffer, which the check for untouched elements
        // depends on.
        XPlane x;
        MultiBuffer& b = x.createMultiSetter();
        b.addInt("before");
        const std::size_t id = (b.*ops.add)("a", 10, 0);
        b.addInt("after");

        // Into the area: elements outside the copied range stay zero.
        T source[20];
        for (int k = 0; k < 20; ++k)
            source[k] = static_cast<T>(100 + k);
        EXPECT_EQ((b.*ops.set)(id, source, c.count, c.offset), c.copied);
        const T* area = (b.*ops.pointer)(id, 0);
        for (std::size_t k = 0; k < 10; ++k) {
            // For count 5 at offset 8 only k = 8 and 9 qualify, and they must hold source[0] and
            // source[1], that is 100 and 101; elements 0 to 7 stay zero.
            bool copied = k >= c.offset && k < c.offset + c.copied;
            EXPECT_EQ(area[k], copied ? source[k - c.offset] : T(0)) << "element " << k;
        }
        EXPECT_EQ(b.getInt(0), 0);
        EXPECT_EQ(b.getInt(2), 0);

        // Out of the area: the caller's elements past the copied ones stay.
        T all[10];
        for (int k = 0; k < 10; ++k)
            all[k] = static_cast<T>(k + 1);
        (b.*ops.set)(id, all, 10, 0);
        // The filler 77 does not occur among the stored values 1 to 10, so an element that was
        // wrongly written is recognisable. With count 5 at offset 8, dest begins 9, 10 and is 77
        // from there on.
        T dest[20];
        for (T& d : dest)
            d = static_cast<T>(77);
        EXPECT_EQ((b.*ops.get)(id, dest, c.count, c.offset), c.copied);
        for (std::size_t k = 0; k < 20; ++k)
            EXPECT_EQ(dest[k], k < c.copied ? all[c.offset + k] : T(77)) << "destination " << k;
    }
}

// A zero count in a copy means "the rest of the entry", so a null caller
// array must be refused rather than written through.
TEST_F(BatchLayout, NullCallerArraysAreRefusedWhenACopyWouldTouchThem)
{
    b.addFloatArray("f", 3, 0);
    b.addIntArray("i", 2, 0);
    b.addByteArray("b", 4, 0);

    // The count of 0 at offset 0 stands for all three floats, so the null pointer would be used.
    // The next line does the same for the single int left after offset 1.
    EXPECT_THROW(b.getFloatArray(0, nullptr, 0, 0), std::invalid_argument);
    EXPECT_THROW(b.setIntArray(1, nullptr, 0, 1), std::invalid_argument);
    EXPECT_THROW(b.getByteArray(2, nullptr, 2, 0), std::invalid_argument);
    // The null check comes before the allocation, just like the checks of id and type.
    EXPECT_FALSE(b.isFinalized());

    // Nothing would be copied: a null array is harmless there.
    EXPECT_EQ(b.getFloatArray(0, nullptr, 0, 3), 0u);
    EXPECT_EQ(b.setByteArray(2, nullptr, 0, 9), 0u);
}

TEST(BatchClipping, FloatArray)
{
    // float has to be named explicitly: the getter name is overloaded, and the known member types
    // of ArrayOps<float> are what resolve it.
    checkClipping<float>({&MultiBuffer::addFloatArray, &MultiBuffer::setFloatArray, &MultiBuffer::getFloatArray,
                          &MultiBuffer::getFloatArray});
}

TEST(BatchClipping, IntArray)
{
    checkClipping<int>({&MultiBuffer::addIntArray, &MultiBuffer::setIntArray, &MultiBuffer::getIntArray,
                        &MultiBuffer::getIntArray});
}

TEST(BatchClipping, ByteArray)
{
    checkClipping<unsigned char>({&MultiBuffer::addByteArray, &MultiBuffer::setByteArray,
                                  &MultiBuffer::getByteArray, &MultiBuffer::getByteArray});
}

TEST_F(BatchLayout, PointerGetterStopsAtTheEnd)
{
    b.addFloatArray("f", 10, 0);
    const float* base = b.getFloatArray(0, 0);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(b.getFloatArray(0, 9), base + 9);
    EXPECT_EQ(b.getFloatArray(0, 10), nullptr);
    EXPECT_EQ(b.getFloatArray(0, 11), nullptr);
    // The largest offset guards against a bounds check that adds to it: offset + 1 would wrap to 0
    // and look valid.
    EXPECT_EQ(b.getFloatArray(0, std::numeric_limits<std::size_t>::max()), nullptr);
}

// ---- strings ---------------------------------------------------------------------------

TEST_F(BatchLayout, StringsInAByteArray)
{
    b.addByteArray("s", 6, 0);
    b.addByteArray("next", 2, 0);
    const unsigned char letters[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    const unsigned char next[] = {'X', 'Y'};
    b.setByteArray(0, letters, 6, 0);
    b.setByteArray(1, next, 2, 0);

    // No zero byte in the area: the text ends with the area, not in the next.
    EXPECT_EQ(b.getString(0, 0), "abcdef");
    EXPECT_EQ(b.getString(0, 2), "cdef");
    EXPECT_EQ(b.getString(0, 5), "f");
    EXPECT_EQ(b.getString(0, 6), "");
    EXPECT_EQ(b.getString(0, 7), "");

    // setString stores just the characters and no terminator, which is why "def" remains visible
    // behind "xyz".
    EXPECT_EQ(b.setString(0, "xyz", 0), 3u);
    EXPECT_EQ(b.getString(0, 0), "xyzdef");
    // An empty string writes nothing. The string length must not be passed on as a zero count,
    // which in the array copies means the rest of the entry.
    EXPECT_EQ(b.setString(0, "", 2), 0u);
    EXPECT_EQ(b.getString(0, 0), "xyzdef");
    // Only two bytes are left from offset 4, so the text is cut to "12". At offset 6 below no room
    // is left and the neighbour keeps its "XY".
    EXPECT_EQ(b.setString(0, "12345678", 4), 2u);
    EXPECT_EQ(b.getString(0, 0), "xyzd12");
    EXPECT_EQ(b.setString(0, "q", 6), 0u);
    EXPECT_EQ(b.getString(1, 0), "XY");

    // A zero byte ends the text.
    EXPECT_EQ(b.setString(0, std::string("a\0b", 3), 1), 3u);
    EXPECT_EQ(b.getString(0, 0), "xa");
    EXPECT_EQ(b.getString(0, 3), "b12");

    // The casts to a common pointer type make this a comparison of addresses, not of text. Offsets
    // 6 and 9 are outside the entry, where both getters return null.
    for (std::size_t offset : {0u, 3u, 5u, 6u, 9u})
        EXPECT_EQ(static_cast<const void*>(b.getStringPtr(0, offset)),
                  static_cast<const void*>(b.getByteArray(0, offset)))
            << "offset " << offset;
    EXPECT_EQ(b.getStringPtr(0, 6), nullptr);
    // Unlike getString, the pointer gives no end: the bytes run on from "b12" straight into the
    // next entry's "XY", so a caller has to bound its reads by the entry's length.
    EXPECT_EQ(std::memcmp(b.getStringPtr(0, 3), "b12XY", 5), 0);
}

TEST_F(BatchLayout, StringsInAnEmptyByteArray)
{
    b.addByteArray("s", 0, 0);
    EXPECT_EQ(b.setString(0, "abc", 0), 0u);
    EXPECT_EQ(b.getString(0, 0), "");
    EXPECT_EQ(b.getStringPtr(0, 0), nullptr);
}

// ---- entries too large for a value buffer ------------------------------------------------

TEST_F(BatchLayout, AddWhoseEndCannotBeRepresentedIsRefused)
{
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    b.addInt("i");
    b.setInt(0, 4);
    ASSERT_TRUE(b.isFinalized());

    // Four bytes an element: a length whose byte size wraps to a small value.
    EXPECT_THROW(b.addFloatArray("wrap", max / 4 + 2, 0), std::length_error);
    EXPECT_THROW(b.addIntArray("wrap", max / 2, 0), std::length_error);
    // Here the size itself is representable but the end is not: the entry would start at 4, and 4
    // + (max - 3) wraps to 0.
    EXPECT_THROW(b.addByteArray("wrap", max - 3, 0), std::length_error);
    EXPECT_THROW(b.addByteArray("wrap", max, 0), std::length_error);

    // The entries are as before; the released buffer stays released.
    EXPECT_EQ(b.getDataRefCount(), 1u);
    EXPECT_FALSE(b.isFinalized());
    // The refused adds used up neither an id nor buffer space, so this entry gets id 1 and starts
    // directly behind the int.
    EXPECT_EQ(b.addFloat("f"), 1u);
    EXPECT_EQ(b.getDataRef(1).dataOffset, 4u);
    // The 4 set earlier went with the released buffer: even an add that throws costs the values
    // held so far.
    EXPECT_EQ(b.getInt(0), 0);
}

} // namespace
