// The replay backend on a clock of the test's own: which values it serves
// at which moment, and what becomes of writes.

#include "SessionFixture.h"

#include "sim/ReplayBackend.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>
#include <stdexcept>

namespace tarvo {
namespace sim {
namespace test {

namespace {

const char* const flight = "# tarvo-record 1 rate=2 f:float d:double i:int fa:float-array:2:1 ba:string:3 new/x:double\n"
                           "time,f,d,i,fa[1],fa[2],ba,new/x\n"
                           "0,10,100,1,5,6,\"xy\",0\n"
                           "0.5,20,200,2,7,8,\"zw\",1\n"
                           "1,30,100,3,9,10,\"uv\",2\n";

class ReplayTest : public ::testing::Test {
protected:
    ReplayTest() : backend(store, SituationDir(""), nullptr)
    {
        for (const auto& d : smallSet())
            store.add(d);
    }

    ReplayBackend& replay(ReplayOptions o = {}, const char* text = flight)
    {
        now = 0;
        served = std::make_unique<ReplayBackend>(backend, recording::parse(text, "flight"), o, [this] { return now; });
        return *served;
    }

    template <class T> T get(const std::string& name, std::int32_t index = 0)
    {
        DatarefHandle h = served->find(name);
        EXPECT_NE(h, noDataref) << name;
        T v{};
        served->read(h, index, 1, reinterpret_cast<unsigned char*>(&v));
        return v;
    }

    template <class T> void put(const std::string& name, T v, std::int32_t index = 0)
    {
        served->write(served->find(name), index, 1, reinterpret_cast<const unsigned char*>(&v));
    }

    std::string bytes(const std::string& name)
    {
        DatarefHandle h = served->find(name);
        std::string out(static_cast<std::size_t>(served->info(h).size), '?');
        served->read(h, 0, served->info(h).size, reinterpret_cast<unsigned char*>(&out[0]));
        return out;
    }

    DatarefStore store;
    StandInBackend backend;
    std::unique_ptr<ReplayBackend> served;
    double now = 0;
};

TEST_F(ReplayTest, FloatsAndDoublesRunStraightBetweenRowsWhileIntsArraysAndTextsStep)
{
    replay();
    struct At {
        double time;
        float f;
        double d;
        std::int32_t i;
        float fa1;
        const char* text;
    };
    for (const At& a : {At{0, 10, 100, 1, 5, "xy\0\0\0"}, At{0.25, 15, 150, 1, 5, "xy\0\0\0"},
                        At{0.5, 20, 200, 2, 7, "zw\0\0\0"}, At{0.875, 27.5, 125, 2, 7, "zw\0\0\0"},
                        At{1, 30, 100, 3, 9, "uv\0\0\0"}}) {
        now = a.time;
        SCOPED_TRACE(a.time);
        EXPECT_FLOAT_EQ(get<float>("f"), a.f);
        EXPECT_DOUBLE_EQ(get<double>("d"), a.d);
        EXPECT_EQ(get<std::int32_t>("i"), a.i);
        EXPECT_EQ(get<float>("fa", 1), a.fa1);
        EXPECT_EQ(bytes("ba"), std::string(a.text, 5));
    }
}

// A request reads one moment of the flight, however long it takes: a batch
// of (running time, position) must lie on the recorded flight.
TEST_F(ReplayTest, OneRequestSeesOneMomentAndTheNextOneSeesTheClockAgain)
{
    replay();
    now = 0.25;
    served->lock();
    EXPECT_FLOAT_EQ(get<float>("f"), 15);
    now = 0.75;
    served->lock(); // recursive, as the wrapped backend's lock
    EXPECT_EQ(get<float>("fa", 1), 5);
    served->unlock();
    EXPECT_FLOAT_EQ(get<float>("f"), 15);
    put<std::int32_t>("i", 9);
    served->unlock();
    // The write held in the request's row, which the clock has now left.
    EXPECT_FLOAT_EQ(get<float>("f"), 25);
    EXPECT_EQ(get<std::int32_t>("i"), 2);
}

TEST_F(ReplayTest, WithoutLoopTheLastRowHoldsAndWithLoopTheFlightStartsAgain)
{
    replay();
    now = 7.3;
    EXPECT_EQ(get<float>("f"), 30);
    EXPECT_EQ(served->position(), 1);

    replay({true, 1});
    now = 2.25; // two laps and a quarter
    EXPECT_FLOAT_EQ(get<float>("f"), 15);
    EXPECT_NEAR(served->position(), 0.25, 1e-12);
    now = 3.75;
    EXPECT_FLOAT_EQ(get<float>("f"), 25);
}

TEST_F(ReplayTest, SpeedScalesTheClock)
{
    replay({false, 4});
    now = 0.0625;
    EXPECT_FLOAT_EQ(get<float>("f"), 15);
    now = 0.125;
    EXPECT_EQ(get<std::int32_t>("i"), 2);
}

TEST_F(ReplayTest, AWriteHoldsUntilTheNextRowAlsoAcrossLaps)
{
    replay({true, 1});
    now = 0.1;
    put<float>("f", 99);
    put<std::int32_t>("i", -5);
    now = 0.45;
    EXPECT_EQ(get<float>("f"), 99);
    EXPECT_EQ(get<std::int32_t>("i"), -5);
    now = 0.5;
    EXPECT_EQ(get<float>("f"), 20);
    EXPECT_EQ(get<std::int32_t>("i"), 2);
    // The same row one lap later is another row.
    now = 1.1;
    EXPECT_FLOAT_EQ(get<float>("f"), 12);
}

TEST_F(ReplayTest, ElementsNotRecordedAndOtherDatarefsStayTheWrappedBackends)
{
    replay();
    // fa keeps its four elements; 0 and 3 are the store's.
    EXPECT_EQ(served->info(served->find("fa")).size, 4);
    EXPECT_EQ(get<float>("fa", 0), 1);
    EXPECT_EQ(get<float>("fa", 3), 4);
    put<float>("fa", 42, 3);
    EXPECT_EQ(store.number("fa", 3), 42);
    EXPECT_EQ(get<float>("fa", 3), 42);

    EXPECT_EQ(get<std::int32_t>("ia", 2), 30);
    store.setNumber("ia", 31, 2);
    EXPECT_EQ(get<std::int32_t>("ia", 2), 31);
    EXPECT_EQ(served->find("no/such"), noDataref);
    EXPECT_NE(served->find("ia"), served->find("f"));

    // A replayed dataref is writable, read-only as it may be in the store.
    EXPECT_TRUE(served->info(served->find("f")).writable);
    put<float>("f", 1);
    EXPECT_EQ(store.number("f"), 1.5);
}

TEST_F(ReplayTest, ARecordedDatarefTheStoreLacksOrTypesOtherwiseIsServedAsRecorded)
{
    replay();
    DatarefInfo x = served->info(served->find("new/x"));
    EXPECT_EQ(x.type, TYPE_DOUBLE);
    EXPECT_EQ(x.size, 1);
    now = 0.75;
    EXPECT_DOUBLE_EQ(get<double>("new/x"), 1.5);

    replay({}, "# tarvo-record 1 rate=1 i:float\ntime,i\n0,2.5\n");
    EXPECT_EQ(served->info(served->find("i")).type, TYPE_FLOAT);
    EXPECT_EQ(get<float>("i"), 2.5);
}

TEST_F(ReplayTest, ARecordingReachingPastTheStoresArrayServesTheGapItself)
{
    // fa has four elements in the store; the recording holds elements 6 and 7.
    replay({}, "# tarvo-record 1 rate=1 fa:float-array:2:6\ntime,fa[6],fa[7]\n0,60,70\n");
    ASSERT_EQ(served->info(served->find("fa")).size, 8);
    float all[8];
    served->read(served->find("fa"), 0, 8, reinterpret_cast<unsigned char*>(all));
    EXPECT_EQ(std::vector<float>(all, all + 8), (std::vector<float>{1, 2, 3, 4, 0, 0, 60, 70}));
    put<float>("fa", 5, 4);
    put<float>("fa", 3.5f, 2);
    EXPECT_EQ(get<float>("fa", 4), 5);
    EXPECT_EQ(store.number("fa", 2), 3.5);
}

TEST_F(ReplayTest, NothingIsInterpolatedAcrossAGap)
{
    replay({}, "# tarvo-record 1 rate=1 d:double\ntime,d\n0,0\n1,10\n# gap\n5,50\n6,60\n");
    now = 0.5;
    EXPECT_EQ(get<double>("d"), 5);
    now = 3;
    EXPECT_EQ(get<double>("d"), 10);
    now = 5.5;
    EXPECT_EQ(get<double>("d"), 55);
}

// A recorder on a loaded machine may take two rows at one time, and a
// recording may hold endless values: the replay serves the rows themselves
// there, and a NaN only where the recording holds one.
TEST_F(ReplayTest, RowsSharingATimeAndEndlessValuesNeverBecomeNaN)
{
    const double big = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* rows;
        std::vector<std::pair<double, double>> expected; // (moment, value)
    };
    for (const Case& c : {
             Case{"0,0\n1,10\n1,20\n2,30\n", {{0.5, 5}, {1, 20}, {1.5, 25}, {2, 30}}},
             Case{"0,0\n0,10\n1,20\n", {{0, 10}, {0.5, 15}, {1, 20}}},
             Case{"0,0\n1,10\n1,20\n", {{0.5, 5}, {1, 20}, {3, 20}}},
             Case{"0,1\n0,2\n0,3\n", {{0, 3}, {2, 3}}},
             Case{"0,0\n1,inf\n2,4\n3,-inf\n", {{0.5, 0}, {1, inf}, {1.5, inf}, {2, 4}, {3, -inf}}},
             Case{"0,-1.7976931348623157e308\n1,1.7976931348623157e308\n", {{0, -big}, {0.5, 0}, {1, big}}},
         }) {
        std::string text = std::string("# tarvo-record 1 rate=1 d:double\ntime,d\n") + c.rows;
        SCOPED_TRACE(c.rows);
        for (bool loop : {false, true}) {
            replay({loop, 1}, text.c_str());
            for (const auto& e : c.expected) {
                now = e.first;
                if (!loop || e.first < 1) {
                    EXPECT_EQ(get<double>("d"), e.second) << "at " << e.first;
                }
            }
            for (now = 0; now < 5; now += 0.0625)
                EXPECT_FALSE(std::isnan(get<double>("d"))) << "at " << now << (loop ? " looping" : "");
        }
    }
}

TEST_F(ReplayTest, ASpeedNotAboveZeroIsRefused)
{
    for (double speed : {0.0, -1.0, std::nan("")})
        EXPECT_THROW(replay({false, speed}), std::invalid_argument) << speed;
}

} // namespace

} // namespace test
} // namespace sim
} // namespace tarvo
