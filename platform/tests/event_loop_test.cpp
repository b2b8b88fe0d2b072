// The event loop and the asynchronous socket: timers on the clock seam, post
// from other threads, watches removed by a handler of the same round, and a
// listener's accepted connection with its dotted addresses.
#include "platform/async_socket.h"
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kov::platform {
namespace {

std::unique_ptr<EventLoop> make_loop()
{
    auto loop = EventLoop::create();
    EXPECT_TRUE(loop.ok());
    return std::move(*loop);
}

// Puts a fake clock in the place of the real one for a scope, and takes it out again even when an
// assertion leaves the test early. Declared before the loop, it outlives the loop that uses it.
class FakeClockScope {
public:
    FakeClockScope() { set_clock_for_testing(&clock); }
    ~FakeClockScope() { set_clock_for_testing(nullptr); }
    FakeClock clock;
};

TEST(EventLoop, TimersRunInOrderOnceTheFakeClockReachesThem)
{
    FakeClockScope scope;
    auto loop = make_loop();
    std::vector<int> fired;
    // The later timer is added first, so the order seen must come from the due times.
    loop->add_timer(Millis(200), [&] { fired.push_back(2); });
    loop->add_timer(Millis(100), [&] { fired.push_back(1); });
    auto cancelled = loop->add_timer(Millis(150), [&] { fired.push_back(99); });
    loop->cancel_timer(cancelled);
    loop->run_once(Millis(0));
    EXPECT_TRUE(fired.empty());
    // At 199 ms the timer for 100 is due, the one for 200 is not, and the cancelled one for 150
    // would have added its 99. One more millisecond reaches 200 exactly, which is enough to fire.
    scope.clock.advance(Millis(199));
    loop->run_once(Millis(0));
    EXPECT_EQ(fired, std::vector<int>({ 1 }));
    scope.clock.advance(Millis(1));
    loop->run_once(Millis(0));
    EXPECT_EQ(fired, std::vector<int>({ 1, 2 }));
}

TEST(EventLoop, PostFromAnotherThreadWakesTheLoopAndQuitEndsIt)
{
    auto loop = make_loop();
    std::atomic<int> ran { 0 };
    std::thread runner([&] { loop->run(); });
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop->post([&] { ++ran; });
        // The quit comes after the hundred posts from the same thread, and all of them must still
        // run before run() returns.
        loop->quit();
    });
    poster.join();
    runner.join();
    EXPECT_EQ(ran.load(), 100);
}

TEST(EventLoop, AWatchRemovedByAnEarlierHandlerGetsNoNotification)
{
    auto loop = make_loop();
    int first[2], second[2];
    ASSERT_EQ(::pipe(first), 0);
    ASSERT_EQ(::pipe(second), 0);
    int calls = 0;
    // Whichever handler runs first removes the other watch.
    ASSERT_TRUE(loop->watch(first[0], kReadable, [&](uint32_t) { ++calls; loop->unwatch(second[0]); }).ok());
    ASSERT_TRUE(loop->watch(second[0], kReadable, [&](uint32_t) { ++calls; loop->unwatch(first[0]); }).ok());
    // Both pipes are readable before the round starts, so one round finds both ready. Without the
    // check for a removed watch the count would be 2.
    ASSERT_EQ(::write(first[1], "x", 1), 1);
    ASSERT_EQ(::write(second[1], "x", 1), 1);
    loop->run_once(Millis(1000));
    EXPECT_EQ(calls, 1);
    for (int fd : { first[0], first[1], second[0], second[1] })
        ::close(fd);
}

TEST(AsyncSocket, AcceptsAConnectionWithDottedAddressesAndReportsWouldBlock)
{
    // Port 0 lets the system choose a free port, which local_port() tells the client below.
    auto listener = AsyncSocket::listen_ipv4(0, 16);
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(listener->local_address(), "0.0.0.0");
    auto none = listener->accept();
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(would_block(none.error()));

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(listener->local_port());
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // The kernel completes the connection from the listener's backlog, so this returns although
    // nobody has called accept() yet.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);

    auto loop = make_loop();
    bool ready = false;
    ASSERT_TRUE(loop->watch(listener->fd(), kReadable, [&](uint32_t) { ready = true; }).ok());
    loop->run_once(Millis(5000));
    ASSERT_TRUE(ready);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->peer_address(), "127.0.0.2");
    // The accepted socket has the address the client reached, not the listener's 0.0.0.0.
    EXPECT_EQ(accepted->local_address(), "127.0.0.1");
    auto uid = accepted->loopback_peer_uid();
    ASSERT_TRUE(uid.ok()) << uid.error().message;
    // Both ends belong to this process, so the peer's user is our own.
    EXPECT_EQ(*uid, ::geteuid());

    char buffer[8];
    auto nothing = accepted->receive(buffer);
    ASSERT_FALSE(nothing.ok());
    EXPECT_TRUE(would_block(nothing.error()));
    ASSERT_EQ(::send(client, "hi", 2, 0), 2);
    ::shutdown(client, SHUT_WR);
    // With the listener no longer watched, only data on the accepted connection can end the next
    // wait early.
    loop->unwatch(listener->fd());
    ASSERT_TRUE(loop->watch(accepted->fd(), kReadable, [](uint32_t) { }).ok());
    loop->run_once(Millis(5000));
    auto got = accepted->receive(buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buffer, *got), "hi");
    // Once the two bytes are read, the closed sending side gives a success of 0 bytes, unlike the
    // would-block error above for a connection that is merely quiet.
    auto end = accepted->receive(buffer);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
    ::close(client);
}

} // namespace
} // namespace kov::platform
