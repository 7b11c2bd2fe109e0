// A flight recorded with the tool from the stand-in, replayed by a second
// stand-in, and plotted: as a user runs them, as processes.

#include "StandIn.h"
#include "recording/Recording.h"
#include "sim/TempDir.h"
#include "support/PeerTransport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tarvo::test;
using tarvo::recording::Recording;
using nlohmann::json;

namespace {

const char* const runningTime = "sim/time/total_running_time_sec";
const char* const latitude = "sim/flightmodel/position/latitude";
const char* const throttle = "sim/cockpit2/engine/actuators/throttle_ratio";
const char* const tail = "sim/aircraft/view/acf_tailnum";

std::string channelName()
{
    // The process id keeps test processes that run side by side apart, the counter the channels
    // within one process.
    static std::atomic<int> counter{0};
    return "tarvo-record-" + std::to_string(detail::processId()) + "-" + std::to_string(counter++);
}

std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string, which waitForRows() relies on while the
    // recorder has not created its file yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is closed before the function returns, so a process started next sees the whole text.
// Binary mode keeps each newline a single byte on every platform.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The order fixes the indices the tests use on a row's samples: 0 running time, 1 latitude, 2
// throttle, 3 tail number.
std::vector<std::string> flightItems()
{
    return {std::string(runningTime) + ":float", std::string(latitude) + ":double",
            std::string(throttle) + ":float-array:2", std::string(tail) + ":string"};
}

// A replaying stand-in on a channel of its own, serving once it says so.
class Replay {
public:
    explicit Replay(const std::vector<std::string>& args) : channel(channelName()), child(argv(args))
    {
        line = child.readLine();
    }
    bool serving() const { return line.find("serving") != std::string::npos; }

    // Has to be declared before child: members are initialised in this order, and argv() reads the
    // channel to build the child's command line.
    std::string channel;
    Child child;
    std::string line;

private:
    std::vector<std::string> argv(const std::vector<std::string>& args) const
    {
        std::vector<std::string> a{TARVO_SIM_PATH, "--no-tcp", "--channel", channel};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
};

// The stand-in's moving flight, recorded once for the suite: 2 s at 20 Hz.
class RecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new tarvo::sim::test::TempDir;
        flight = dir->path + "/flight.csv";
        StandIn sim;
        std::vector<std::string> args{"record"};
        for (const std::string& item : flightItems())
            args.push_back(item);
        for (const char* a : {"--rate", "20", "--duration", "2", "--out"})
            args.push_back(a);
        args.push_back(flight);
        recorded = new RunResult(tool({"--channel", sim.channel()}, args));
        // Narrowed to float because the throttle is recorded as a float array: a double such as
        // 0.7 does not equal its own float. The test narrows the recorded value in the same way.
        throttleHeld = static_cast<float>(sim.sim().datarefs().number(throttle, 0));
    }
    static void TearDownTestSuite()
    {
        delete recorded;
        delete dir;
    }

    std::string file(const char* name) const { return dir->path + "/" + name; }

    static tarvo::sim::test::TempDir* dir;
    static std::string flight;
    static RunResult* recorded;
    static float throttleHeld;
};

tarvo::sim::test::TempDir* RecordTest::dir;
std::string RecordTest::flight;
RunResult* RecordTest::recorded;
float RecordTest::throttleHeld;

TEST_F(RecordTest, TwoSecondsAtTwentyHertzGiveAboutFortyRowsThatFollowTheFlight)
{
    ASSERT_EQ(recorded->code, 0) << recorded->err;
    Recording r = tarvo::recording::load(flight);
    EXPECT_EQ(r.rate, 20);
    ASSERT_EQ(r.series.size(), 4u);
    // The request named no size for the string; the recording's own description of the series
    // carries one.
    EXPECT_EQ(r.series[3].spec(), std::string(tail) + ":string:40");
    // Readings at 0, 0.05 and so on up to 2.0 s make 41 at most. The lower bound leaves room for
    // ticks that a slow machine misses.
    EXPECT_GE(r.rows.size(), 30u);
    EXPECT_LE(r.rows.size(), 41u);
    EXPECT_NE(recorded->err.find("recorded " + std::to_string(r.rows.size()) + " rows"), std::string::npos);
    EXPECT_EQ(r.rows.front().time, 0);
    // Every reading starts within the two seconds (the row count bounds
    // them); a row is stamped when its answer comes, which a loaded machine
    // can hold past the end.
    EXPECT_LT(r.rows.back().time, 3.0);
    const double run0 = r.rows.front().samples[0].numbers[0];
    for (std::size_t i = 1; i < r.rows.size(); ++i) {
        const auto& row = r.rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_GT(row.time, r.rows[i - 1].time);
        // The stand-in's clock moves by whole ticks of 1/20 s and never back.
        // How far it has moved at a row's time depends on how the machine
        // scheduled its tick thread: a saturated one held it by 0.1 s.
        double run = row.samples[0].numbers[0] - run0;
        EXPECT_GE(run, r.rows[i - 1].samples[0].numbers[0] - run0);
        // The quotient must be close to a whole number: 0.15 s gives 3 and passes, 0.17 s gives
        // 3.4 and fails. The tolerance, a thousandth of a tick, absorbs float rounding.
        EXPECT_NEAR(run / 0.05, std::round(run / 0.05), 1e-3);
        EXPECT_NE(row.samples[1].numbers[0], 0);
        EXPECT_EQ(static_cast<float>(row.samples[2].numbers[0]), throttleHeld);
        EXPECT_EQ(row.samples[3].text, "N172SP");
    }
    // The checks in the loop allow equal running times, so a clock that stood still would pass
    // them; this one requires that it moved.
    EXPECT_GT(r.rows.back().samples[0].numbers[0], run0);
}

TEST_F(RecordTest, JsonLinesHoldOneObjectPerTick)
{
    StandIn sim;
    std::string out = file("flight.jsonl");
    RunResult r = tool({"--channel", sim.channel()},
                       {"record", std::string(runningTime) + ":float", std::string(throttle) + ":float-array:2",
                        "--format", "jsonl", "--count", "3", "--rate", "50", "--out", out});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(slurp(out));
    std::string line;
    // The first line is a header that names the datarefs. It is taken off here so that the loop
    // counts only rows.
    std::getline(lines, line);
    EXPECT_EQ(json::parse(line)["datarefs"], json::array({std::string(runningTime) + ":float",
                                                           std::string(throttle) + ":float-array:2"}));
    int rows = 0;
    while (std::getline(lines, line)) {
        json j = json::parse(line);
        EXPECT_TRUE(j["time"].is_number());
        EXPECT_EQ(j["values"][throttle].size(), 2u);
        ++rows;
    }
    EXPECT_EQ(rows, 3);
}

// The pair (running time, latitude) read in one batch from the replay lies
// on the recorded flight: the recorded running time tells where the replay
// stood, and the latitude must be the recording's there.
TEST_F(RecordTest, ASecondStandInReplaysTheFlightAndLoops)
{
    ASSERT_EQ(recorded->code, 0) << recorded->err;
    Recording rec = tarvo::recording::load(flight);
    // At double speed the 2 s flight lasts 1 s, so the 2.5 s of watching below should cross its
    // end about twice.
    Replay replay({"--replay", flight, "--loop", "--speed", "2"});
    ASSERT_TRUE(replay.serving()) << replay.line;
    RunResult watch = tool({"--channel", replay.channel},
                           {"watch", std::string(runningTime) + ":float", std::string(latitude) + ":double",
                            std::string(tail) + ":string", "--rate", "20", "--timeout", "2.5", "--json"});
    ASSERT_EQ(watch.code, 0) << watch.err;

    std::istringstream lines(watch.out);
    std::string line;
    int reads = 0, wraps = 0;
    // Lower than the running times read, so the first reading does not count as a wrap.
    double previous = -1;
    while (std::getline(lines, line)) {
        json values = json::parse(line)["values"];
        double run = values[0]["value"];
        double lat = values[1]["value"];
        EXPECT_EQ(values[2]["value"], "N172SP");
        ++reads;
        // Within one pass the running time does not fall, so a smaller value means that the flight
        // started again.
        wraps += run < previous;
        previous = run;
        std::size_t i = 0;
        // Finds the pair of rows around run. With rows at 10.00, 10.05, 10.10 and 10.15 and run at
        // 10.07, i stops at 1, between 10.05 and 10.10. The bound on i keeps row i + 1 inside the
        // recording.
        while (i + 2 < rec.rows.size() && rec.rows[i + 1].samples[0].numbers[0] < run)
            ++i;
        const auto& a = rec.rows[i].samples;
        const auto& b = rec.rows[i + 1].samples;
        // Two rows may share a running time where the recorded stand-in did
        // not tick between two reads; the replay holds the latitude there.
        double rise = b[0].numbers[0] - a[0].numbers[0];
        if (rise == 0) {
            EXPECT_NEAR(lat, a[1].numbers[0], 1e-8) << line;
            continue;
        }
        // The share of the way from row a to row b: 10.07 between 10.05 and 10.10 gives 0.4, so
        // the latitude must lie 40 % of the way too. The slack around 0 and 1 is for rounding in
        // the float running time.
        double u = (run - a[0].numbers[0]) / rise;
        ASSERT_GE(u, -1e-3) << line;
        ASSERT_LE(u, 1 + 1e-3) << line;
        EXPECT_NEAR(lat, a[1].numbers[0] + u * (b[1].numbers[0] - a[1].numbers[0]), 1e-8) << line;
    }
    // 2.5 s at 20 Hz would give about 50 readings; fewer than half are enough, so a busy machine
    // still passes.
    EXPECT_GE(reads, 20);
    // At twice the speed a 2 s flight starts again every second.
    EXPECT_GE(wraps, 1);
}

TEST_F(RecordTest, PlotDrawsOnePanelPerDatarefOnAPictureOfTheDocumentedSize)
{
    ASSERT_EQ(recorded->code, 0) << recorded->err;
    // 1000 pixels wide, 200 a panel and 40 for the time axis; the string has
    // no panel.
    struct Case {
        // An empty list makes plot draw all it can, here three panels and 640 pixels; a single
        // name gives 240.
        std::vector<std::string> names;
        unsigned height;
    };
    for (const Case& c : {Case{{}, 40 + 3 * 200}, Case{{latitude}, 40 + 200}}) {
        std::string png = file("flight.png");
        std::vector<std::string> args{"plot", flight, "--out", png};
        args.insert(args.end(), c.names.begin(), c.names.end());
        RunResult r = tool({}, args);
        ASSERT_EQ(r.code, 0) << r.err;
        std::string bytes = slurp(png);
        // A PNG starts with an 8-byte signature, then the length and type of its first chunk, then
        // width and height at offsets 16 and 20, so 24 bytes reach to the end of the height.
        ASSERT_GE(bytes.size(), 24u);
        ASSERT_EQ(bytes.substr(1, 3), "PNG");
        auto be32 = [&](std::size_t at) {
            unsigned v = 0;
            // Most significant byte first: 00 00 03 E8 gives 1000. Without the cast a byte such as
            // E8 could be negative as a char and set all the higher bits.
            for (std::size_t k = 0; k < 4; ++k)
                v = v << 8 | static_cast<unsigned char>(bytes[at + k]);
            return v;
        };
        EXPECT_EQ(be32(16), 1000u);
        EXPECT_EQ(be32(20), c.height);
    }
    RunResult unknown = tool({}, {"plot", flight, "--out", file("x.png"), "sim/not/recorded"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("sim/not/recorded is not recorded"), std::string::npos) << unknown.err;
}

// Changes the environment of the test process itself, which tools started afterwards inherit, so
// the caller has to put the old value back.
void setPath(const std::string& value)
{
#ifdef _WIN32
    _putenv_s("PATH", value.c_str());
#else
    setenv("PATH", value.c_str(), 1);
#endif
}

// gnuplot replaced by a script that keeps what the tool sends it: each
// panel's value axis says the catalogue's units, and the legend is inside.
TEST_F(RecordTest, PlotLabelsTheAxesWithTheCataloguesUnitsAndKeepsTheLegendInside)
{
    ASSERT_EQ(recorded->code, 0) << recorded->err;
    const std::string bin = file("bin"), sent = file("sent.gp");
    std::filesystem::create_directory(bin);
    write(bin + "/gnuplot", "#!/bin/sh\ncat > '" + sent + "'\n");
    // The search through PATH runs only files with execute permission, which a freshly written
    // file lacks.
    std::filesystem::permissions(bin + "/gnuplot", std::filesystem::perms::owner_all);
    // Copied into a string, since the pointer from getenv() may no longer be valid once the
    // variable is set.
    const std::string path = std::getenv("PATH");
    // In front, the script is found before an installed gnuplot; the old entries stay because the
    // script itself needs cat.
    setPath(bin + ":" + path);
    RunResult r = tool({}, {"plot", flight, "--out", file("units.png")});
    setPath(path);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string script = slurp(sent);
    // Each expected text runs from the title into the next line, which ties the unit to its own
    // panel and not just to some place in the script.
    for (const std::string& panel : {std::string(runningTime) + "' noenhanced\nset ylabel 'seconds'",
                                     std::string(latitude) + "' noenhanced\nset ylabel 'degrees'",
                                     std::string(throttle) + "' noenhanced\nset ylabel 'ratio'"})
        EXPECT_NE(script.find("set title '" + panel), std::string::npos) << panel << "\n" << script;
    EXPECT_NE(script.find("set key inside"), std::string::npos) << script;
    EXPECT_EQ(script.find("outside"), std::string::npos) << script;
}

// Stops a recorder that would go on for ever once its file holds rows.
class LiveRecorder {
public:
    LiveRecorder(const StandIn& sim, const std::string& out, const std::vector<std::string>& more = {"--rate", "100"})
        : out(out), child(argv(sim, more))
    {
    }
    bool waitForRows(std::size_t rows)
    {
        for (int i = 0; i < 200; ++i) {
            std::string text = slurp(out);
            // Two header lines come before the rows, so 5 rows need 7 newlines. Counting newlines
            // leaves out a row that is only half written.
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= rows + 2)
                return true;
            // 200 rounds of 25 ms make about 5 s before the wait is given up.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Declared before child for the same reason as the channel in Replay: argv() reads it while
    // child is being built.
    std::string out;
    Child child;

private:
    std::vector<std::string> argv(const StandIn& sim, const std::vector<std::string>& more) const
    {
        std::vector<std::string> a{TARVO_TOOL_PATH, "--channel", sim.channel(), "record",
                                   std::string(runningTime) + ":float", std::string(throttle) + ":float-array:2",
                                   "--out", out};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

TEST_F(RecordTest, WithReconnectARecordingGoesOnThroughARestartAndMarksTheGap)
{
    StandIn sim;
    // Waiting for 5 of the 30 rows before the stop leaves most of them for after the restart, so
    // the count has to carry on across the break.
    LiveRecorder recorder(sim, file("restarted.csv"), {"--rate", "20", "--count", "30", "--reconnect"});
    ASSERT_TRUE(recorder.waitForRows(5));
    tarvo::sim::Options o;
    o.tcp = false;
    // The same channel again, as that is the one the recorder tries to reach.
    o.channel = sim.channel();
    sim.sim().stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    sim.sim().start(o);
    EXPECT_EQ(recorder.child.wait(), 0) << recorder.child.err();
    EXPECT_NE(recorder.child.err().find("reconnected"), std::string::npos) << recorder.child.err();

    Recording r = tarvo::recording::load(recorder.out);
    ASSERT_EQ(r.rows.size(), 30u);
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < r.rows.size(); ++i) {
        if (!r.rows[i].afterGap)
            continue;
        ++gaps;
        // The row before the gap was read before the stop and this one after the start, with a
        // pause of 600 ms in between.
        EXPECT_GE(r.rows[i].time - r.rows[i - 1].time, 0.6);
    }
    EXPECT_EQ(gaps, 1u);
    EXPECT_NE(slurp(recorder.out).find("\n# gap\n"), std::string::npos);
}

#ifndef _WIN32
TEST_F(RecordTest, ARecorderKilledOutrightLeavesAFileThatReplays)
{
    StandIn sim;
    LiveRecorder recorder(sim, file("killed.csv"));
    ASSERT_TRUE(recorder.waitForRows(10));
    // SIGKILL cannot be caught, so the recorder has no chance to finish its file; what loads below
    // had been written out before.
    recorder.child.signal(SIGKILL);
    recorder.child.wait();
    Recording r = tarvo::recording::load(recorder.out);
    EXPECT_GE(r.rows.size(), 10u);
    Replay replay({"--replay", recorder.out});
    EXPECT_TRUE(replay.serving()) << replay.line << replay.child.err();
}
#endif

TEST_F(RecordTest, TheFirstCtrlCEndsTheRecordingWithACompleteFile)
{
    StandIn sim;
    LiveRecorder recorder(sim, file("interrupted.csv"));
    ASSERT_TRUE(recorder.waitForRows(5));
    recorder.child.signal(SIGINT);
    EXPECT_EQ(recorder.child.wait(), 0) << recorder.child.err();
    std::string text = slurp(recorder.out);
    // The last row is whole, not cut off in the middle.
    EXPECT_EQ(text.back(), '\n');
    Recording r = tarvo::recording::load(recorder.out);
    // The number the recorder reports has to match the rows that can be read back from the file.
    EXPECT_NE(recorder.child.err().find("recorded " + std::to_string(r.rows.size()) + " rows"), std::string::npos)
        << recorder.child.err();
}

struct BrokenFile {
    const char* what;
    const char* text;
    const char* message; // after the file's name
};

TEST_F(RecordTest, BrokenFilesAreRefusedByReplayAndPlotWithLineAndReason)
{
    for (const BrokenFile& b : {
             BrokenFile{"does not parse", "# tarvo-record 1 rate=20 sim/x:float\ntime,sim/x\n0,1\n0.05,one\n",
                        ": line 4: sim/x: 'one' is not a number"},
             BrokenFile{"two types", "# tarvo-record 1 rate=20 sim/x:float sim/x:int\ntime,sim/x,sim/x\n",
                        ": line 1: sim/x is named with two types, float and int"},
             BrokenFile{"back in time", "# tarvo-record 1 rate=20 sim/x:float\ntime,sim/x\n0,1\n0.1,2\n0.05,3\n",
                        ": line 5: time goes back: 0.05 after 0.1"},
         }) {
        SCOPED_TRACE(b.what);
        std::string path = file("broken.csv");
        write(path, b.text);
        Replay replay({"--replay", path});
        EXPECT_FALSE(replay.serving());
        EXPECT_EQ(replay.child.wait(), 1);
        EXPECT_NE(replay.child.err().find(path + b.message), std::string::npos) << replay.child.err();

        RunResult plot = tool({}, {"plot", path, "--out", file("broken.png")});
        EXPECT_EQ(plot.code, 1);
        EXPECT_NE(plot.err.find(path + b.message), std::string::npos) << plot.err;
    }
}

TEST_F(RecordTest, NamesTheFormatsCannotCarryAreRefusedBeforeConnecting)
{
    // A comma in a name would split its column in CSV. Since nobody serves the channel, exit code
    // 2 instead of 3 shows that the name was refused before a connection was tried.
    RunResult r = tool({"--channel", unservedChannel()}, {"record", "sim/a,b:float", "--out", file("never.csv")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("sim/a,b"), std::string::npos) << r.err;
}

} // namespace
