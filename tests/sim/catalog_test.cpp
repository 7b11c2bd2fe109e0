// The stand-in serving the dataref catalogue: every catalogued dataref as
// the catalogue describes it, the user's own list, and files laid over it.

#include "Program.h"
#include "SimFixture.h"
#include "TempDir.h"

#include "catalog/Catalog.h"

#include <tarvo/MultiGetter.h>
#include <tarvo/MultiSetter.h>
#include <tarvo/Protocol.h>
#include <tarvo/XPlane.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarvo;
using namespace tarvo::sim;
using namespace tarvo::sim::test;
using tarvo::catalog::Catalog;
using tarvo::catalog::Entry;

namespace {

// Few enough that a batch's answer stays small, many enough that the whole
// catalogue takes a few dozen exchanges.
constexpr std::size_t batchSize = 300;

// Works for getters and setters alike, as both are MultiBuffers. Arrays are added whole, from
// offset 0, and the returned ID is what valuesOf() and setValues() later need to find the entry.
std::size_t addEntry(MultiBuffer& batch, const Entry& e)
{
    switch (e.type) {
    case TYPE_INT: return batch.addInt(e.name);
    case TYPE_FLOAT: return batch.addFloat(e.name);
    case TYPE_DOUBLE: return batch.addDouble(e.name);
    case TYPE_FLOAT_ARRAY: return batch.addFloatArray(e.name, e.size, 0);
    case TYPE_INT_ARRAY: return batch.addIntArray(e.name, e.size, 0);
    default: return batch.addByteArray(e.name, e.size, 0);
    }
}

// T appears in no parameter, so callers must name it. A double holds every float, int and byte
// exactly, so the widened values can be compared with == without a tolerance.
template <class T, class Get> std::vector<double> widened(std::size_t n, Get get)
{
    std::vector<T> v(n);
    get(v.data());
    return std::vector<double>(v.begin(), v.end());
}

// Brings each type to a vector of doubles with one element per catalogued element, so one
// comparison serves scalars and arrays. The batch must have been executed first.
std::vector<double> valuesOf(const MultiBuffer& batch, std::size_t id, const Entry& e)
{
    std::size_t n = static_cast<std::size_t>(e.size);
    switch (e.type) {
    case TYPE_INT: return {static_cast<double>(batch.getInt(id))};
    case TYPE_FLOAT: return {batch.getFloat(id)};
    case TYPE_DOUBLE: return {batch.getDouble(id)};
    case TYPE_FLOAT_ARRAY: return widened<float>(n, [&](float* p) { batch.getFloatArray(id, p, n, 0); });
    case TYPE_INT_ARRAY: return widened<int>(n, [&](int* p) { batch.getIntArray(id, p, n, 0); });
    default: return widened<unsigned char>(n, [&](unsigned char* p) { batch.getByteArray(id, p, n, 0); });
    }
}

// Small whole numbers, exact in every element type, different per dataref
// and element, and never zero, so that a value left alone shows.
std::vector<double> pattern(std::size_t k, const Entry& e)
{
    std::vector<double> v(static_cast<std::size_t>(e.size));
    // For k = 40 a float array gets 1 + 1240 % 1000 = 241, then 242, and a byte array gets 41,
    // then 42. Bytes stay within 1 to 250 and the other types within 1 to 1000, so nothing
    // overflows.
    for (std::size_t j = 0; j < v.size(); ++j)
        v[j] = e.type == TYPE_BYTE_ARRAY ? 1 + (k + j) % 250 : 1 + (k * 31 + j) % 1000;
    return v;
}

// Takes the doubles of pattern() back to the entry's own type, which loses nothing for such small
// whole numbers. The array setters want a pointer to that type, hence the copies. The vector must
// hold at least one value, since scalars read v[0].
void setValues(MultiSetter& setter, std::size_t id, const Entry& e, const std::vector<double>& v)
{
    switch (e.type) {
    case TYPE_INT: return setter.setInt(id, static_cast<int>(v[0]));
    case TYPE_FLOAT: return setter.setFloat(id, static_cast<float>(v[0]));
    case TYPE_DOUBLE: return setter.setDouble(id, v[0]);
    case TYPE_FLOAT_ARRAY: {
        std::vector<float> f(v.begin(), v.end());
        setter.setFloatArray(id, f.data(), f.size(), 0);
        return;
    }
    case TYPE_INT_ARRAY: {
        std::vector<int> i(v.begin(), v.end());
        setter.setIntArray(id, i.data(), i.size(), 0);
        return;
    }
    default: {
        std::vector<unsigned char> b(v.begin(), v.end());
        setter.setByteArray(id, b.data(), b.size(), 0);
    }
    }
}

// A one-element write of the entry's own type, outside any batch.
void writeOne(XPlane& x, const Entry& e)
{
    const char* name = e.name.c_str();
    const float f = 3;
    const int i = 3;
    const unsigned char b = 3;
    // Arrays get a single element at offset 0, which fits whatever their size. Name, type and
    // range are then all in order, and a refusal can be put down to the dataref being read-only.
    switch (e.type) {
    case TYPE_INT: return x.setInt(name, 3);
    case TYPE_FLOAT: return x.setFloat(name, 3);
    case TYPE_DOUBLE: return x.setDouble(name, 3);
    case TYPE_FLOAT_ARRAY: return x.setFloatArray(name, &f, 1, 0);
    case TYPE_INT_ARRAY: return x.setIntArray(name, &i, 1, 0);
    default: return x.setByteArray(name, &b, 1, 0);
    }
}

// Elements an array get from offset 0 answers with.
std::size_t servedSize(XPlane& x, const Entry& e)
{
    // The call sets n through a reference. Only that count matters here, so the temporary
    // unique_ptr frees the returned array at once. Call this for array types only: the last branch
    // takes whatever is neither float nor int for bytes.
    std::size_t n = 0;
    const char* name = e.name.c_str();
    if (e.type == TYPE_FLOAT_ARRAY)
        std::unique_ptr<float[]>(x.getFloatArray(name, n, 0));
    else if (e.type == TYPE_INT_ARRAY)
        std::unique_ptr<int[]>(x.getIntArray(name, n, 0));
    else
        std::unique_ptr<unsigned char[]>(x.getByteArray(name, n, 0));
    return n;
}

// The refusal's code; 0 when the call went through.
int refusal(const std::function<void()>& call)
{
    // Catches protocol refusals only. Any other exception, such as a lost connection, passes
    // through and fails the test instead of looking like a refusal.
    try {
        call();
    } catch (const ProtocolException& e) {
        return e.getErrorCode();
    }
    return 0;
}

class CatalogServed : public ::testing::Test {
protected:
    void start(Options o)
    {
        sim.start(o);
        x.connectLocal(sim.channel());
    }

    Simulator sim;
    XPlane x;
};

// Each batch of entries is read, written, refused and read again. The second read must show the
// pattern in every writable dataref and the first read's values in every read-only one, so a write
// that lands in the wrong place shows up too.
TEST_F(CatalogServed, EveryDatarefReadsWritesAndRefusesAsCataloged)
{
    start(frozenOptions());
    const std::vector<Entry>& all = Catalog::builtin().entries();
    // Equal counts mean the built-in defaults brought in no dataref beyond the catalogue's own.
    ASSERT_EQ(sim.datarefs().count(), all.size());
    std::size_t written = 0, refused = 0;
    for (std::size_t first = 0; first < all.size(); first += batchSize) {
        // The last batch is shorter: 5637 entries make 18 batches of 300 and one of 237.
        const std::size_t end = std::min(all.size(), first + batchSize);
        SCOPED_TRACE("entries " + std::to_string(first) + " to " + std::to_string(end - 1));

        // One batch reads them all at their catalogued types and sizes.
        MultiGetter& getter = x.createMultiGetter();
        // IDs are kept in catalogue order, so entry k of this batch is found at got[k - first];
        // "before" is indexed the same way.
        std::vector<std::size_t> got;
        for (std::size_t k = first; k < end; ++k)
            got.push_back(addEntry(getter, all[k]));
        getter.registerInXPlane();
        getter.execute();
        std::vector<std::vector<double>> before;
        for (std::size_t k = first; k < end; ++k) {
            before.push_back(valuesOf(getter, got[k - first], all[k]));
            if (isArrayType(all[k].type)) {
                ASSERT_EQ(servedSize(x, all[k]), static_cast<std::size_t>(all[k].size)) << all[k].name;
            }
        }

        // One unregistered batch writes every writable one. Values go in
        // once every entry is there: an add discards them.
        MultiSetter& setter = x.createMultiSetter();
        // Holds catalogue indexes, while "set" holds batch IDs; the two run in parallel, so
        // position i means the same dataref in both.
        std::vector<std::size_t> writable;
        for (std::size_t k = first; k < end; ++k)
            if (all[k].writable)
                writable.push_back(k);
        std::vector<std::size_t> set;
        for (std::size_t k : writable)
            set.push_back(addEntry(setter, all[k]));
        // The pattern is made from the catalogue index, not from the position in this batch,
        // because the final comparison rebuilds it from k.
        for (std::size_t i = 0; i < writable.size(); ++i)
            setValues(setter, set[i], all[writable[i]], pattern(writable[i], all[writable[i]]));
        setter.execute();
        written += writable.size();

        // Every read-only one refuses a write of its own type.
        for (std::size_t k = first; k < end; ++k) {
            if (all[k].writable)
                continue;
            EXPECT_EQ(refusal([&] { writeOne(x, all[k]); }), ProtocolException::OTHER_ERROR) << all[k].name;
            ++refused;
        }

        // Runs the same registered batch again, so its IDs in "got" still hold and its values are
        // replaced with fresh ones. That is why the first values had to be copied out.
        getter.execute();
        for (std::size_t k = first; k < end; ++k) {
            std::vector<double> now = valuesOf(getter, got[k - first], all[k]);
            if (all[k].writable) {
                ASSERT_EQ(now, pattern(k, all[k])) << all[k].name;
            } else {
                ASSERT_EQ(now, before[k - first]) << all[k].name;
            }
        }
        // Both references are dead after this. The next round creates its own pair, so batches
        // don't pile up on the connection.
        x.destroyMultiBuffer(setter);
        x.destroyMultiBuffer(getter);
    }
    // Tied to the built-in catalogue: 4073 writable and 1564 read-only entries. Adding, removing
    // or changing the writability of an entry means changing these numbers as well.
    EXPECT_EQ(written, 4073u);
    EXPECT_EQ(refused, 5637u - 4073u);
}

TEST_F(CatalogServed, AnimatedDefaultsKeepTheirValuesAndMotion)
{
    start(frozenOptions());
    DatarefStore& d = sim.datarefs();
    EXPECT_EQ(x.getDouble("sim/flightmodel/position/latitude"), 47.449888);
    EXPECT_EQ(x.getString("sim/aircraft/view/acf_tailnum", 0), "N172SP");
    float n1[16];
    ASSERT_EQ(x.getFloatArray("sim/flightmodel/engine/ENGN_N1_", n1, 16, 0), 16u);
    EXPECT_EQ(n1[0], 82.0f);
    EXPECT_EQ(n1[1], 0.0f);
    // Catalogued writability wins over the old defaults'.
    x.setString("sim/aircraft/view/acf_tailnum", "D-EFGH", 40, 0);
    EXPECT_EQ(d.text("sim/aircraft/view/acf_tailnum"), "D-EFGH");
    // Untouched by the defaults: zero.
    EXPECT_EQ(x.getFloat("sim/cockpit2/gauges/indicators/slip_deg"), 0.0f);

    // With tickHz at 0 nothing moves between these reads and advance(), so the running time must
    // grow by exactly 2.0.
    double psi = d.number("sim/flightmodel/position/psi");
    double running = d.number("sim/time/total_running_time_sec");
    sim.advance(2.0);
    EXPECT_NE(d.number("sim/flightmodel/position/psi"), psi);
    EXPECT_EQ(d.number("sim/time/total_running_time_sec"), running + 2.0);
    EXPECT_NE(d.number("sim/flightmodel/engine/ENGN_N1_", 0), 82.0);
}

// Binary mode keeps line ends as given, which the CR LF list below depends on. A failed ASSERT
// leaves only this function, and the calling test goes on.
void writeFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// An override replaces the whole definition, not just the value: the engine array shrinks from 16
// elements to 2. Of the three names two are catalogued already, so the count grows by one.
TEST_F(CatalogServed, DatarefFilesOverrideCatalogedEntries)
{
    TempDir dir;
    Options o = frozenOptions();
    o.datarefsFile = dir.path + "/over.json";
    writeFile(o.datarefsFile, R"([
        {"name": "sim/time/paused", "type": "int", "writable": true, "value": 1},
        {"name": "sim/flightmodel/engine/ENGN_N1_", "type": "float[2]", "writable": true, "value": [50, 60]},
        {"name": "my/plugin/value", "type": "double", "value": 0.5}
    ])");
    start(o);
    EXPECT_EQ(x.getInt("sim/time/paused"), 1);
    x.setInt("sim/time/paused", 0);
    std::size_t n = 0;
    std::unique_ptr<float[]> n1(x.getFloatArray("sim/flightmodel/engine/ENGN_N1_", n, 0));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(n1[1], 60.0f);
    EXPECT_EQ(x.getDouble("my/plugin/value"), 0.5);
    // Everything else still as catalogued.
    EXPECT_EQ(sim.datarefs().count(), Catalog::builtin().entries().size() + 1);
    EXPECT_EQ(x.getInt("sim/cockpit/radios/com1_freq_hz"), 12345);

    // The next start() reuses this simulator and is expected to throw, so the running one is
    // stopped and its client disconnected first.
    sim.stop();
    x.disconnect();
    writeFile(o.datarefsFile, R"([{"name": "sim/time/paused", "type": "int"}, {"name": "sim/time/paused", "type": "float"}])");
    try {
        sim.start(o);
        ADD_FAILURE() << "served a file naming one dataref twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("sim/time/paused defined twice"), std::string::npos) << e.what();
    }
}

// Arrays save without their trailing zeros, which read back as zero.
TEST_F(CatalogServed, ASavedSituationServesTheSameValuesAgain)
{
    TempDir dir;
    Options o = frozenOptions();
    o.situationsDir = dir.path;
    start(o);
    // A value in the last of 16 elements leaves no trailing zeros to drop, so the zeros in the
    // middle must be saved. In the 560-element array below, everything after index 3 can go.
    const float last = 7;
    x.setFloatArray("sim/flightmodel/engine/ENGN_N1_", &last, 1, 15);
    const int some = -9;
    x.setIntArray("sim/aircraft/parts/acf_ail1", &some, 1, 3);
    x.setDouble("sim/flightmodel/position/local_x", -0.0);
    x.saveSituation("all.json");
    sim.stop();
    x.disconnect();

    // A saved situation is read back here as a datarefs file laid over the catalogue, so the names
    // must match and the count stays the same.
    o.datarefsFile = dir.path + "/all.json";
    start(o);
    EXPECT_EQ(sim.datarefs().count(), Catalog::builtin().entries().size());
    float n1[16];
    ASSERT_EQ(x.getFloatArray("sim/flightmodel/engine/ENGN_N1_", n1, 16, 0), 16u);
    EXPECT_EQ(n1[0], 82.0f);
    EXPECT_EQ(n1[14], 0.0f);
    EXPECT_EQ(n1[15], 7.0f);
    std::size_t n = 0;
    std::unique_ptr<int[]> ail(x.getIntArray("sim/aircraft/parts/acf_ail1", n, 0));
    ASSERT_EQ(n, 560u);
    EXPECT_EQ(ail[3], -9);
    EXPECT_EQ(ail[559], 0);
    // -0.0 == 0.0 is true, so only the sign bit shows whether the minus survived the file.
    EXPECT_TRUE(std::signbit(x.getDouble("sim/flightmodel/position/local_x")));
    EXPECT_EQ(x.getString("sim/aircraft/view/acf_tailnum", 0), "N172SP");
}

TEST_F(CatalogServed, ServesExactlyTheUsersOwnList)
{
    TempDir dir;
    Options o = frozenOptions();
    o.catalogFile = dir.path + "/DataRefs.txt";
    // Rows may stop early: the grid has no unit and the text no description. Lines end in CR LF,
    // which must not stick to the last column.
    writeFile(o.catalogFile, "2 1100 Sun Jan 1 00:00:00 2023\r\n\r\n"
                             "sim/flightmodel/position/latitude\tdouble\tn\tdegrees\tLatitude\r\n"
                             "sim/time/paused\tfloat\ty\tboolean\t\r\n"
                             "my/own/grid\tfloat[3][2]\ty\r\n"
                             "my/own/text\tbyte[]\ty\tstring\r\n");
    start(o);
    EXPECT_EQ(sim.datarefs().count(), 4u);
    // Defaults of the same type keep their values; others start at zero.
    EXPECT_EQ(x.getDouble("sim/flightmodel/position/latitude"), 47.449888);
    EXPECT_EQ(x.getFloat("sim/time/paused"), 0.0f);
    EXPECT_EQ(refusal([&] { x.getInt("sim/time/paused"); }), ProtocolException::INVALID_TYPE);
    // The dimensions multiply to 3 * 2 = 6 elements, fewer than the buffer's 8; the return value
    // is the number received.
    float grid[8];
    EXPECT_EQ(x.getFloatArray("my/own/grid", grid, 8, 0), 6u);
    std::size_t n = 0;
    std::unique_ptr<unsigned char[]>(x.getByteArray("my/own/text", n, 0));
    // The list gives "byte[]" no length, and it is served with 256 bytes.
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(refusal([&] { x.getInt("sim/cockpit/radios/com1_freq_hz"); }), ProtocolException::UNKNOWN_DATAREF);
    sim.advance(1.0); // the motion does without what the list lacks

    // Runs the real executable on the same file. The name column is as wide as the longest name,
    // and a row without a unit ends right after "writable".
    Program list({"--list", "--catalog", o.catalogFile});
    EXPECT_EQ(list.line(), "sim/flightmodel/position/latitude  double       1        read-only  degrees");
    EXPECT_EQ(list.line(), "sim/time/paused                    float        1        writable   boolean");
    EXPECT_EQ(list.line(), "my/own/grid                        float-array  6        writable");
    EXPECT_EQ(list.line(), "my/own/text                        string       256      writable   string");
    EXPECT_EQ(list.wait(), 0);
}

TEST_F(CatalogServed, ABrokenListIsRefusedWithLineAndReason)
{
    TempDir dir;
    Options o = frozenOptions();
    o.catalogFile = dir.path + "/DataRefs.txt";
    writeFile(o.catalogFile, "2 1210 Fri Apr 17 17:19:01 2026\n\nsim/a\tint\ty\nsim/b\tfloat[16\tn\tratio\n");
    try {
        sim.start(o);
        ADD_FAILURE() << "served a broken list";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), o.catalogFile + ":4: unknown type 'float[16'");
    }
    EXPECT_FALSE(sim.running());

    // The executable must report the same text behind its own name and end with 1; wait() would
    // give -1 if it kept running.
    Program program({"--port", "0", "--no-channel", "--catalog", o.catalogFile});
    EXPECT_EQ(program.line(), "tarvo-sim: " + o.catalogFile + ":4: unknown type 'float[16'");
    EXPECT_EQ(program.wait(), 1);
}

} // namespace
