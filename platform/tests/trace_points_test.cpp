/*
 * Checks the trace point file from both ends. The first test writes lines by hand and looks at
 * which ones read_trace_points keeps; the second lets trace_point write to a file that the machine
 * profile names and reads the marks back with the same function. A line holds a time in
 * nanoseconds, a process id and a name that runs to the end of the line.
 */
#include "platform/trace_points.h"

#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace kov::platform;
using kov::testing::MachineTest;

namespace {

TEST(TracePointsFile, ReadsWellFormedLinesAndLeavesOutTheRest)
{
    const std::string path = ::testing::TempDir() + "/trace_points_read";
    {
        std::ofstream out(path, std::ios::trunc);
        // Three of the six lines count: the first, the one for process 8 and the one for process
        // 9, whose name is empty but whose numbers are complete. The others have no leading
        // number, a process id that is no number, or no process id.
        out << "100 7 camera picture cut\n"
            << "not a mark\n"
            << "200 x state alarm\n"
            << "300\n"
            << "400 8 state alarm\n"
            << "500 9 \n";
    }
    auto points = read_trace_points(path);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].ns, 100u);
    EXPECT_EQ(points[0].pid, 7);
    EXPECT_EQ(points[0].name, "camera picture cut");
    EXPECT_EQ(points[1].name, "state alarm");
    EXPECT_EQ(points[2].name, "");
    EXPECT_TRUE(read_trace_points(path + ".missing").empty());
}

class TracePoints : public MachineTest { };

// The profile names the file; marks go there in order, with this process's id.
TEST_F(TracePoints, MarksGoToTheFileTheProfileNames)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "a profile counts only when root owns it";
    const std::string path = machine().state_dir() + "/trace";
    machine().write_profile("trace_points = " + path + "\n");
    // Taken before the first mark as a lower bound for its time, which works because the marks
    // carry times of the same clock. Equal times are allowed, as two readings may fall on one
    // tick.
    const uint64_t before = trace_clock_ns();
    trace_point("first");
    trace_point("second");
    auto points = read_trace_points(path);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].name, "first");
    EXPECT_EQ(points[1].name, "second");
    EXPECT_EQ(points[0].pid, ::getpid());
    EXPECT_LE(before, points[0].ns);
    EXPECT_LE(points[0].ns, points[1].ns);
}

} // namespace
