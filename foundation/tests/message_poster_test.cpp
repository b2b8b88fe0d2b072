/*
 * Checks the alarm messages that MessagePoster writes: their text, their file names, the event it
 * signals and how it behaves beside other posters. Unless an alarm is running, a post puts one
 * file in PostBox and one in PostBox/Messages and sets the state change event, which the fixture
 * holds open so that tests can reset and query it. Where a test installs the fixed clock, time
 * stamps are exact and posts share one second, so their names have to differ by more than the
 * time.
 */
#include "foundation/message_poster.h"

#include "foundation/ftp_settings.h"
#include "foundation/object_names.h"
#include "platform/machine.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace kov;
using kov::testing::ChildProcess;
using kov::testing::helper_path;

namespace {

using namespace std::chrono;

// Saturday 7 March 2009, 14:05:09 UTC.
const platform::SystemTime kPostTime = sys_days(year(2009) / 3 / 7) + hours(14) + minutes(5) + seconds(9);

using kov::testing::read_file;

// A folder that cannot be opened gives an empty list, so a missing PostBox counts as holding no
// messages. Subfolders are skipped, which keeps Messages out of the count for PostBox.
std::vector<std::string> names_of_files_in(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && entry->d_type != DT_DIR)
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Runs each test in a zone two hours from UTC, so that a stamp in the wrong one shows: 14:05:09
// UTC is 16:05:09 local.
class MessagePosterTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ::setenv("TZ", "XYZ-2", 1); // two hours east of UTC, no summer time
        ::tzset();
        auto event = platform::NamedEvent::open(kernel_object_name(kStateChangeEventName, KernelObjectKind::Event),
            platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok()) << event.error().message;
        m_state_change.emplace(std::move(*event));
    }
    void TearDown() override
    {
        // The clock is a member of this fixture, so a pointer to it must not stay installed once
        // the test object is gone.
        platform::set_clock_for_testing(nullptr);
        MachineTest::TearDown();
    }

    std::string post_box() { return platform::machine().install_root + "/PostBox"; }
    std::string messages() { return post_box() + "/Messages"; }
    void use_fixed_clock() { platform::set_clock_for_testing(&m_clock); }
    bool state_change_set() { return m_state_change->is_set(); }

    platform::FakeClock m_clock { kPostTime };
    std::optional<platform::NamedEvent> m_state_change;
};

void set_ftp(bool enabled, bool alarm_page, std::string_view homepage)
{
    FtpSettings ftp;
    ftp.SetEnabled(enabled);
    ftp.SetAlarmPageEnabled(alarm_page);
    ftp.SetHomePage(homepage);
    ftp.SetDirectoryName(0, "k3j9x0ab");
    ftp.Save();
}

} // namespace

TEST_F(MessagePosterTest, TheMessageIsStampedInUtcOrLocalTimeAndBothCopiesHoldTheSameBytes)
{
    use_fixed_clock();
    struct Case {
        int32_t use_utc;
        std::string expected;
    };
    for (const Case& c : { Case { 1, "KOVRA Alarm 14:05:09 UTC March 07 2009 Door opened\r\n" },
             Case { 0, "KOVRA Alarm 16:05:09 March 07 2009 Door opened\r\n" } }) {
        SettingsStore store;
        store.SetUseUtc(c.use_utc);
        MessagePoster poster;
        // Cleared on each pass, so that the signal from the first case cannot pass for one from
        // the second.
        ASSERT_TRUE(m_state_change->reset().ok());
        poster.Post("Door opened");
        ASSERT_FALSE(poster.PostBoxPath().empty());
        ASSERT_FALSE(poster.MessagesPath().empty());
        EXPECT_EQ(read_file(poster.PostBoxPath()), c.expected);
        EXPECT_EQ(read_file(poster.MessagesPath()), c.expected);
        EXPECT_TRUE(std::regex_match(poster.PostBoxPath(), std::regex(".*/PostBox/[0-9a-z]{8}\\.msg")));
        EXPECT_TRUE(std::regex_match(poster.MessagesPath(), std::regex(".*/PostBox/Messages/[0-9a-z]{8}\\.msg")));
        EXPECT_TRUE(state_change_set());
    }
    // One file for each case: a count of 2 shows that the second post did not overwrite the first,
    // though the clock stands at the same second.
    EXPECT_EQ(names_of_files_in(post_box()).size(), 2u);
    EXPECT_EQ(names_of_files_in(messages()).size(), 2u);
}

TEST_F(MessagePosterTest, TheAlarmSiteLineFollowsTheFtpHomepageAndItsAlarmPage)
{
    use_fixed_clock();
    const std::string head = "KOVRA Alarm 14:05:09 UTC March 07 2009 Window\r\n";
    struct Case {
        bool enabled;
        bool alarm_page;
        std::string homepage;
        std::string expected;
    };
    // With FTP or the alarm page off there is no second line. With both on, a missing scheme
    // becomes http, the double slash after port 8443 becomes one, and a homepage that is no usable
    // address leaves an empty line, so the line break inside the last one never reaches the
    // message.
    const Case cases[] = {
        { false, true, "www.example.invalid/", "KOVRA Alarm 14:05:09 UTC March 07 2009 Window\r\n" },
        { true, false, "www.example.invalid/", "KOVRA Alarm 14:05:09 UTC March 07 2009 Window\r\n" },
        { true, true, "www.example.invalid/site/", head + "http://www.example.invalid/site/k3j9x0ab/index.html\r\n" },
        { true, true, "https://web.example.invalid:8443//", head + "https://web.example.invalid:8443/k3j9x0ab/index.html\r\n" },
        { true, true, "not an address", head + "\r\n" },
        { true, true, "evil.invalid\r\nX", head + "\r\n" },
    };
    SettingsStore store;
    store.SetUseUtc(1);
    for (const Case& c : cases) {
        set_ftp(c.enabled, c.alarm_page, c.homepage);
        MessagePoster poster;
        poster.WriteMessage("Window");
        EXPECT_EQ(read_file(poster.PostBoxPath()), c.expected) << c.homepage;
        EXPECT_EQ(read_file(poster.MessagesPath()), c.expected) << c.homepage;
    }
}

// The post made in the Alarm state must write no file, set no event and leave the path empty. The
// same poster and text then work in the On state, so it is the state that held the first one back.
// The reset follows SetAlarmState, so that only Post can account for the event being set.
TEST_F(MessagePosterTest, NoMessageAndNoSignalWhileAnAlarmRuns)
{
    SettingsStore store;
    store.SetAlarmState(AlarmState::Alarm);
    ASSERT_TRUE(m_state_change->reset().ok());
    MessagePoster poster;
    poster.Post("Panic button");
    EXPECT_TRUE(names_of_files_in(post_box()).empty());
    EXPECT_TRUE(names_of_files_in(messages()).empty());
    EXPECT_FALSE(state_change_set());
    EXPECT_EQ(poster.PostBoxPath(), "");

    store.SetAlarmState(AlarmState::On);
    ASSERT_TRUE(m_state_change->reset().ok());
    poster.Post("Panic button");
    EXPECT_EQ(names_of_files_in(post_box()).size(), 1u);
    EXPECT_TRUE(state_change_set());
}

TEST_F(MessagePosterTest, TwoPostsInOneSecondGetTwoNamesAndNeitherIsOverwritten)
{
    use_fixed_clock();
    MessagePoster poster;
    poster.Post("first");
    const std::string first = poster.PostBoxPath();
    poster.Post("second");
    EXPECT_NE(poster.PostBoxPath(), first);
    EXPECT_NE(read_file(first).find("first"), std::string::npos);
    EXPECT_NE(read_file(poster.PostBoxPath()).find("second"), std::string::npos);
}

// Asking for a name reserves nothing: with the clock fixed and the folder unchanged, the answer is
// the same twice, with or without the trailing slash. Once a .tmp file with that stem exists, the
// name counts as taken although no .msg file has it, and a post must neither use the name nor
// touch the .tmp file.
TEST_F(MessagePosterTest, AFreeNameIsNeverOneAPreparedMessageHolds)
{
    use_fixed_clock();
    ASSERT_TRUE(platform::create_folders(platform::machine().install_root, "PostBox").ok());
    MessagePoster poster;
    const std::string taken = poster.MakeUniqueName(post_box() + "/");
    ASSERT_TRUE(std::regex_match(taken, std::regex(".*/PostBox/[0-9a-z]{8}\\.msg")));
    EXPECT_EQ(poster.MakeUniqueName(post_box()), taken) << "the second gives the first name";

    const std::string stem = taken.substr(0, taken.size() - 4);
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the next name is asked for.
    std::ofstream(stem + ".tmp") << "being prepared";
    EXPECT_NE(poster.MakeUniqueName(post_box()), taken);
    poster.Post("alarm");
    EXPECT_NE(poster.PostBoxPath(), taken);
    EXPECT_EQ(read_file(stem + ".tmp"), "being prepared");
}

// Processes and threads posting in the same second: every message lands in
// both folders, and a reader that watches all the while never finds a file
// that is not whole.
TEST_F(MessagePosterTest, ManyPostersInOneSecondLoseNoMessageAndNoReaderSeesAPartialFile)
{
    constexpr int kProcesses = 4;
    constexpr int kThreads = 3;
    constexpr int kCount = 4;
    ASSERT_TRUE(platform::create_folders(platform::machine().install_root, "PostBox/Messages").ok());
    const std::string event_name = "Global\\KOVRAPosterStart";
    auto start = platform::NamedEvent::open(event_name, platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(start.ok()) << start.error().message;
    // The children get the shared post time as whole seconds since 1970; kPostTime gives
    // 1236434709.
    const std::string epoch = std::to_string(duration_cast<seconds>(kPostTime.time_since_epoch()).count());

    std::vector<ChildProcess> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(ChildProcess::start(helper_path("post_messages"),
            { "w" + std::to_string(i), std::to_string(kThreads), std::to_string(kCount), epoch, event_name }));
    }
    for (auto& child : children)
        ASSERT_EQ(child.read_line(), "ready");

    std::atomic<bool> done { false };
    std::atomic<int> partial { 0 };
    // Started after the children are ready and before the event is set, so it is there from the
    // first message on.
    std::thread reader([&] {
        while (!done) {
            for (const std::string& folder : { post_box(), messages() }) {
                for (const auto& name : names_of_files_in(folder)) {
                    const std::string text = read_file(folder + "/" + name);
                    // An empty read is not counted as partial; text that has begun must have both
                    // the opening words and the final line break.
                    if (!text.empty() && !(text.starts_with("KOVRA Alarm ") && text.ends_with("\r\n")))
                        ++partial;
                }
            }
        }
    });
    ASSERT_TRUE(start->set().ok());
    for (auto& child : children)
        EXPECT_EQ(child.wait(), 0);
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(read_file(platform::machine().install_root + "/Data/Error.log"), "");

    for (const std::string& folder : { post_box(), messages() }) {
        std::set<std::string> texts;
        const auto names = names_of_files_in(folder);
        for (const auto& name : names) {
            const std::string text = read_file(folder + "/" + name);
            ASSERT_TRUE(std::regex_match(text, std::regex("KOVRA Alarm \\d\\d:\\d\\d:\\d\\d .* w\\d \\d \\d\r\n"))) << text;
            // The last nine characters identify a message: a space, a tail such as w0 1 2, and the
            // two-character line break. This holds only while the process, thread and message
            // numbers have one digit each. If one message were lost and another stored twice,
            // there would still be 48 files but fewer than 48 distinct tails.
            texts.insert(text.substr(text.size() - 9));
        }
        EXPECT_EQ(names.size(), size_t(kProcesses * kThreads * kCount)) << folder;
        EXPECT_EQ(texts.size(), size_t(kProcesses * kThreads * kCount)) << folder << ": every message kept";
    }
}
