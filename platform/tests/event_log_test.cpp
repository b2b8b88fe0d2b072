// The event log's file back-end: one line per event, whoever writes it.
#include "platform/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace kov::platform;
using kov::testing::running_as_root;

namespace {

class EventLogTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override { return "eventlog = file\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the machine's profile, which chooses the file, needs root";
    }

    // Reads the whole file afresh on each call. A line break that got into an event's text would
    // show up as an extra entry.
    std::vector<std::string> lines()
    {
        std::ifstream in(event_log_file_path());
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
};

} // namespace

TEST_F(EventLogTest, EachEventIsOneLineOfSourceIdAndText)
{
    ASSERT_TRUE(report_event("kovengnt", 5, "KOVRA Engine").ok());
    // The line feed and the carriage return each become one space, which is why the expected line
    // ends in a space.
    ASSERT_TRUE(report_event("kovhttp", 7, "Debug: two\nlines\r").ok());
    // An empty text still leaves the space after the id, and the Error type does not appear in the
    // line.
    ASSERT_TRUE(report_event("kovsvcd", 7031, "", EventType::Error).ok());
    EXPECT_EQ(lines(), (std::vector<std::string> { "kovengnt 5 KOVRA Engine", "kovhttp 7 Debug: two lines ",
                           "kovsvcd 7031 " }));

    // The source is the first word of the line, so a space or line break in it would make the line
    // unreadable.
    for (const char* bad : { "", "two words", "line\nbreak" }) {
        auto refused = report_event(bad, 1, "x");
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
    }
    // The refused events wrote nothing, so the three lines from above are still all there is.
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(EventLogTest, WritersInSeveralProcessesNeverMixTheirLines)
{
    constexpr int kLines = 200;
    std::vector<kov::testing::ChildProcess> writers;
    // All three writers are started before the first is waited for, so that their writes can
    // overlap.
    for (const char* source : { "alpha", "beta", "gamma" })
        writers.push_back(kov::testing::ChildProcess::start(kov::testing::helper_path("event_writer"),
            { source, std::to_string(kLines) }));
    for (auto& writer : writers)
        EXPECT_EQ(writer.wait(), 0);

    std::map<std::string, int> counts;
    for (const auto& line : lines()) {
        auto source = line.substr(0, line.find(' '));
        // Each line repeats its source's first letter a hundred times, as in "beta 3 bbb...", so a
        // piece of another writer's line inside it breaks the match.
        EXPECT_EQ(line, source + " 3 " + std::string(100, source[0])) << line;
        ++counts[source];
    }
    EXPECT_EQ(counts, (std::map<std::string, int> { { "alpha", kLines }, { "beta", kLines }, { "gamma", kLines } }));
}
