// A real Qt window in a process of its own (tests/helpers/ui_window_helper),
// driven from this one through the window directory and named events: data
// answered on its GUI thread, also inside a modal dialog; a hung GUI thread
// seen as a time-out; a new title; close and raise; an event thread; and the
// program started with a clean environment, offscreen and under Xvfb.
#include "platform/named_event.h"
#include "platform/process_launch.h"
#include "platform/window_directory.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace kov::testing {
namespace {

using platform::Millis;
using platform::WindowDirectory;

constexpr Millis kAnswerBound { 30000 };
const std::string kTitle = "KOVRA test window - Please press F1 for help";
const std::string kEvent = "KOVRATestWindowEvent";
const std::string kRelease = "KOVRATestWindowRelease";

class QtWindowTest : public MachineTest {
protected:
    std::string profile_text() const override { return "gui_platform = offscreen\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        m_helper = ChildProcess::start(helper_path("ui_window_helper"), { kTitle, kEvent, kRelease });
        ASSERT_TRUE(m_helper.started());
        ASSERT_EQ(m_helper.read_line(), "ready");
    }
    void TearDown() override
    {
        if (auto window = WindowDirectory::find(current_title); window.ok())
            (void)WindowDirectory::request_close(*window, kAnswerBound);
        m_helper.wait();
        MachineTest::TearDown();
    }

    platform::WindowAddress window()
    {
        auto found = WindowDirectory::find(current_title);
        EXPECT_TRUE(found.ok()) << current_title;
        return found.ok() ? *found : platform::WindowAddress {};
    }

    platform::Result<int32_t> send(uint32_t code, const std::string& data = "abc", Millis bound = kAnswerBound)
    {
        return WindowDirectory::send(window(), code,
            std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), bound);
    }

    // Closes the window through the directory; its close path runs and the program ends well.
    void close_and_expect_clean_end()
    {
        ASSERT_TRUE(WindowDirectory::request_close(window(), kAnswerBound).ok());
        EXPECT_EQ(m_helper.read_line(), "closing");
        EXPECT_EQ(m_helper.wait(), 0);
    }

    ChildProcess m_helper;
    std::string current_title = kTitle;
};

TEST_F(QtWindowTest, DataIsAnsweredOnTheGuiThreadAlsoInsideAModalDialog)
{
    auto answer = send(1);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, 1003);

    ASSERT_TRUE(send(2).ok());
    ASSERT_EQ(m_helper.read_line(), "modal open");
    answer = send(1, "abcdef");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, 1006) << "the modal dialog's loop serves the window";
    ASSERT_TRUE(send(7).ok());

    close_and_expect_clean_end();
}

TEST_F(QtWindowTest, HungGuiThreadGivesTheSenderItsTimeOut)
{
    ASSERT_TRUE(send(3).ok());
    ASSERT_EQ(m_helper.read_line(), "hanging");

    auto answer = send(1, "abc", Millis(300));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code, platform::ErrorCode::TimedOut);

    auto release = platform::NamedEvent::open(kRelease, platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(release.ok());
    ASSERT_TRUE(release->set().ok());
    answer = send(1);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, 1003);
    close_and_expect_clean_end();
}

TEST_F(QtWindowTest, RenamedWindowIsFoundUnderItsNewTitleOnly)
{
    const std::string renamed = "KOVRA ALARM (ADMINISTRATOR) - Please press F1 for help \xe9";
    ASSERT_TRUE(send(4, renamed).ok());
    ASSERT_EQ(m_helper.read_line(), "renamed");

    auto old_title = WindowDirectory::find(kTitle);
    ASSERT_FALSE(old_title.ok());
    EXPECT_EQ(old_title.error().code, platform::ErrorCode::NotFound);
    current_title = renamed;
    auto answer = send(1);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, 1003);
    close_and_expect_clean_end();
}

TEST_F(QtWindowTest, RaiseBringsTheWindowToTheFrontWithTheFocus)
{
    ASSERT_TRUE(send(6).ok());
    ASSERT_EQ(m_helper.read_line(), "other active");

    ASSERT_TRUE(WindowDirectory::request_raise(window(), kAnswerBound).ok());
    EXPECT_EQ(m_helper.read_line(), "activated");
    close_and_expect_clean_end();
}

TEST_F(QtWindowTest, NamedEventReachesTheGuiThreadAndTheEventThreadStopsInsideAModalDialog)
{
    auto event = platform::NamedEvent::open(kEvent, platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(event.ok());
    ASSERT_TRUE(event->set().ok());
    EXPECT_EQ(m_helper.read_line(), "event gui=1");
    ASSERT_TRUE(event->set().ok());
    EXPECT_EQ(m_helper.read_line(), "event gui=1") << "the thread reset the event and waits again";

    ASSERT_TRUE(send(5).ok());
    EXPECT_EQ(m_helper.read_line(), "modal open");
    EXPECT_EQ(m_helper.read_line(), "stopped 1");
    close_and_expect_clean_end();
}

// A program started as the layer starts programs: a clean environment, the
// Qt platform from the profile only; under the sanitizers too.
TEST(QtProgramStart, CleanEnvironmentRunsOffscreenAndEndsWell)
{
    TestMachine machine("gui_platform = offscreen\n");
    platform::ProcessStart start;
    start.program = helper_path("ui_window_helper");
    start.arguments = { "--quit-at-once" };
    start.environment = platform::clean_environment();
    auto started = platform::start_process(start);
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto status = started->wait_for(Millis(120000));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(*status, 0);
}

// The same window on the xcb platform of a private Xvfb, whose display number
// it chooses itself (-displayfd), so parallel tests never race for one.
TEST(QtProgramStart, RunsOnXcbUnderXvfb)
{
    TestMachine machine;
    auto xvfb = ChildProcess::start(KOVRA_XVFB, { "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24" });
    ASSERT_TRUE(xvfb.started());
    std::string display = xvfb.read_line();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";

    platform::ProcessStart start;
    start.program = helper_path("ui_window_helper");
    start.arguments = { "--quit-at-once" };
    start.environment = platform::clean_environment();
    start.environment->push_back("DISPLAY=:" + display);
    auto started = platform::start_process(start);
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto status = started->wait_for(Millis(120000));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(*status, 0);
    xvfb.kill(SIGTERM);
    xvfb.wait();
}

} // namespace
} // namespace kov::testing
