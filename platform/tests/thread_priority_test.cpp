/*
 * Checks set_current_thread_priority by calling it on a worker thread and reading back the nice
 * values with getpriority. Linux keeps a nice value for each thread, so the worker is asked about
 * by its thread id and the main thread by the process id, which is its own thread id too. The
 * worker stores its readings in locals of the test, which are compared only after join().
 */
#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace kov::platform;

TEST(ThreadPriority, RaisesOnlyTheCallingThreadAboveItsProcess)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "raising a priority needs root";
    int process_nice = ::getpriority(PRIO_PROCESS, ::getpid());
    int above = 0, highest = 0, normal = 0;
    std::thread worker([&] {
        // A failed ASSERT here leaves only the lambda; the readings not yet taken stay 0 and the
        // test goes on to join().
        ASSERT_TRUE(set_current_thread_priority(ThreadPriority::AboveNormal));
        above = ::getpriority(PRIO_PROCESS, ::gettid());
        ASSERT_TRUE(set_current_thread_priority(ThreadPriority::Highest));
        highest = ::getpriority(PRIO_PROCESS, ::gettid());
        ASSERT_TRUE(set_current_thread_priority(ThreadPriority::Normal));
        normal = ::getpriority(PRIO_PROCESS, ::gettid());
    });
    worker.join();
    // A smaller nice value is a higher priority, so the readings must fall from process to above
    // to highest.
    EXPECT_LT(above, process_nice);
    EXPECT_LT(highest, above);
    EXPECT_EQ(normal, process_nice);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, ::getpid()), process_nice) << "the main thread keeps its priority";
}

TEST(ThreadPriority, AnyThreadMayGoBelowItsProcess)
{
    int process_nice = ::getpriority(PRIO_PROCESS, ::getpid());
    // 19 is the largest nice value on Linux, so from there no lower priority could be told apart.
    if (process_nice >= 19)
        GTEST_SKIP() << "the process is at the lowest priority already";
    int lowest = 0;
    bool lowered = false;
    std::thread worker([&] {
        lowered = set_current_thread_priority(ThreadPriority::Lowest);
        lowest = ::getpriority(PRIO_PROCESS, ::gettid());
    });
    worker.join();
    ASSERT_TRUE(lowered);
    EXPECT_GT(lowest, process_nice);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, ::getpid()), process_nice) << "the main thread keeps its priority";
}
