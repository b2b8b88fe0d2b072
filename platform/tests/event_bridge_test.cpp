// Named events reaching an event loop: the handler of a set event runs on the
// loop's thread, each event only its own, an unwatched event no more, and a
// set from another process is seen too.
#include "platform/event_bridge.h"
#include "platform/event_loop.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kov::platform {
namespace {

using kov::testing::eventually;

// The loop runs on a thread of its own, and the tests reach the bridge through on_loop() so that
// watching, unwatching and the handlers all happen on that one thread.
class EventBridgeTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        auto loop = EventLoop::create();
        ASSERT_TRUE(loop.ok());
        m_loop = std::move(*loop);
        auto bridge = EventBridge::create(*m_loop);
        ASSERT_TRUE(bridge.ok());
        m_bridge = std::move(*bridge);
        m_thread = std::thread([this] {
            // Stored before run() starts, so each handler finds the id already set.
            m_loop_thread = std::this_thread::get_id();
            m_loop->run();
        });
    }
    void TearDown() override
    {
        // The thread is missing when SetUp stopped at a failed assertion, and then there is no
        // running loop to post to.
        if (m_thread.joinable()) {
            // The bridge goes first, on the loop's thread and while the loop still runs. After
            // quit() the posted action might never run, and on_loop() would wait for ever.
            on_loop([this] { m_bridge.reset(); });
            m_loop->quit();
            m_thread.join();
        }
        MachineTest::TearDown();
    }

    // Runs the action on the loop's thread and returns once it is done. The wait is what lets the
    // posted lambda hold the action and the promise by reference. Calling this from the loop's own
    // thread would block it for good.
    void on_loop(std::function<void()> action)
    {
        std::promise<void> done;
        m_loop->post([&] {
            action();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Watches `name`: the handler counts on the loop's thread and resets the event.
    void watch(const std::string& name, std::atomic<int>& count)
    {
        // A failed assertion in here leaves only the lambda, so on_loop() still gets its signal.
        // The handler keeps its own copy of the name because it outlives this call.
        on_loop([&, name] {
            ASSERT_TRUE(m_bridge
                            ->watch(name,
                                [this, name, &count] {
                                    EXPECT_EQ(std::this_thread::get_id(), m_loop_thread);
                                    (void)m_bridge->event(name)->reset();
                                    // Counted after the reset, so a test that sees the new count
                                    // also finds the event clear.
                                    ++count;
                                })
                            .ok());
        });
    }

    // Opens an event that must already exist, so the tests call watch() first. A failure is
    // recorded and gives back an empty event.
    NamedEvent open(const std::string& name)
    {
        auto event = NamedEvent::open(name, OpenMode::OpenExisting);
        EXPECT_TRUE(event.ok());
        return event.ok() ? std::move(*event) : NamedEvent();
    }

    std::unique_ptr<EventLoop> m_loop;
    std::unique_ptr<EventBridge> m_bridge;
    std::thread m_thread;
    std::thread::id m_loop_thread;
};

TEST_F(EventBridgeTest, EachSetEventRunsItsOwnHandlerOnTheLoop)
{
    std::atomic<int> first { 0 }, second { 0 };
    watch("KOVRABridgeTestA", first);
    watch("KOVRABridgeTestB", second);
    auto a = open("KOVRABridgeTestA");
    auto b = open("KOVRABridgeTestB");

    ASSERT_TRUE(a.set().ok());
    ASSERT_TRUE(eventually([&] { return first == 1; }));
    EXPECT_FALSE(a.is_set()); // the handler took it
    ASSERT_TRUE(b.set().ok());
    ASSERT_TRUE(eventually([&] { return second == 1; }));
    // The handler has reset A by now, so this is a second set of its own and not one merged with
    // the first.
    ASSERT_TRUE(a.set().ok());
    ASSERT_TRUE(eventually([&] { return first == 2; }));
    EXPECT_EQ(second, 1);
}

TEST_F(EventBridgeTest, AnUnwatchedEventRunsNothingAndAWatchedOneStillDoes)
{
    std::atomic<int> first { 0 }, second { 0 };
    watch("KOVRABridgeTestC", first);
    watch("KOVRABridgeTestD", second);
    auto c = open("KOVRABridgeTestC");
    on_loop([this] { m_bridge->unwatch("KOVRABridgeTestC"); });
    ASSERT_TRUE(c.set().ok());
    auto d = open("KOVRABridgeTestD");
    ASSERT_TRUE(d.set().ok());
    // D is set after C, so its handler serves as the sign that the loop has been round since;
    // checking the count of C at once would prove nothing.
    ASSERT_TRUE(eventually([&] { return second == 1; }));
    // The set of C came first and was seen by nobody.
    EXPECT_EQ(first, 0);
    // No handler ran to reset it, so the set remains.
    EXPECT_TRUE(c.is_set());
}

TEST_F(EventBridgeTest, ASetFromAnotherProcessIsSeen)
{
    std::atomic<int> count { 0 };
    watch("KOVRABridgeTestE", count);
    auto [status, output] = kov::testing::run_helper("object_helper", { "signal", "KOVRABridgeTestE" });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "ok\n");
    EXPECT_TRUE(eventually([&] { return count == 1; }));
}

} // namespace
} // namespace kov::platform
