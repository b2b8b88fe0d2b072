// Where module objects live and where their calls run: apartment-threaded
// objects of multithreaded callers on the one host apartment thread, one call
// at a time; objects without a model in the main apartment; "Both" where they
// are made.
#include "platform/component.h"
#include "platform/tests/component_test_support.h"
#include "platform/tests/modules/test_probe.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace kov::testing {
namespace {

using platform::ApartmentKind;
using platform::component_runtime;
using platform::InterfacePtr;

class ComponentThreadingTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        machine().register_module(kTestModule);
    }

    // The thread a fresh probe of `clsid` made on this thread records.
    int64_t recorded_thread(const platform::Guid& clsid)
    {
        InterfacePtr<ITestProbe> probe;
        EXPECT_EQ(component_runtime().create_instance(clsid, probe), platform::S_OK);
        int64_t thread = 0;
        if (probe) {
            EXPECT_EQ(probe->Record(&thread), platform::S_OK);
        }
        return thread;
    }

    // The same, on a new thread of the multithreaded apartment.
    int64_t recorded_thread_from_multithreaded(const platform::Guid& clsid)
    {
        int64_t thread = 0;
        std::thread([&] {
            ThreadApartment apartment(ApartmentKind::MultiThreaded);
            thread = recorded_thread(clsid);
        }).join();
        return thread;
    }
};

TEST_F(ComponentThreadingTest, CallsFromManyThreadsRunOneAtATimeOnTheHostThread)
{
    constexpr int kThreads = 8;
    constexpr int kCallsEach = 200;
    ThreadApartment apartment(ApartmentKind::MultiThreaded);

    InterfacePtr<ITestProbe> shared;
    ASSERT_EQ(component_runtime().create_instance(CLSID_TestApartment, shared), platform::S_OK);

    std::vector<std::set<int64_t>> seen(kThreads);
    std::vector<int64_t> callers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadApartment own(ApartmentKind::MultiThreaded);
            callers[t] = this_thread_id();
            // Half the calls through the shared object, half through one of its own.
            InterfacePtr<ITestProbe> mine;
            EXPECT_EQ(component_runtime().create_instance(CLSID_TestApartment, mine), platform::S_OK);
            for (int i = 0; i < kCallsEach; ++i) {
                int64_t thread = 0;
                auto& probe = (i % 2 == 0) ? shared : mine;
                EXPECT_EQ(probe->Record(&thread), platform::S_OK);
                seen[t].insert(thread);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::set<int64_t> all;
    for (const auto& threads_seen : seen)
        all.insert(threads_seen.begin(), threads_seen.end());
    ASSERT_EQ(all.size(), 1u) << "every call ran on one thread";
    const int64_t host = *all.begin();
    EXPECT_NE(host, this_thread_id());
    for (int64_t caller : callers)
        EXPECT_NE(host, caller) << "no call ran on its caller's thread";

    int32_t overlaps = -1;
    EXPECT_EQ(shared->Overlaps(&overlaps), platform::S_OK);
    EXPECT_EQ(overlaps, 0);
    int32_t calls = 0;
    EXPECT_EQ(shared->CallsSinceLoad(&calls), platform::S_OK);
    EXPECT_EQ(calls, kThreads * kCallsEach);
}

TEST_F(ComponentThreadingTest, CallMadeOnTheHostThreadRunsDirectly)
{
    ThreadApartment apartment(ApartmentKind::MultiThreaded);
    InterfacePtr<ITestProbe> probe;
    ASSERT_EQ(component_runtime().create_instance(CLSID_TestApartment, probe), platform::S_OK);
    int64_t host = 0;
    ASSERT_EQ(probe->Record(&host), platform::S_OK);

    // The probe makes a second apartment object inside its call, on the host
    // thread, and calls it there: directly, without waiting on itself.
    int64_t nested = 0;
    ASSERT_EQ(probe->RecordThroughPeer(0, &nested), platform::S_OK);
    EXPECT_EQ(nested, host);
}

TEST_F(ComponentThreadingTest, EachModelLivesWhereItShould)
{
    ThreadApartment apartment(ApartmentKind::MultiThreaded);
    const int64_t host = recorded_thread(CLSID_TestApartment);
    EXPECT_NE(host, this_thread_id());

    EXPECT_EQ(recorded_thread(CLSID_TestBoth), this_thread_id()) << "\"Both\" is used where it is made";
    EXPECT_EQ(recorded_thread(CLSID_TestMain), host) << "no single-threaded apartment yet: the host is the main one";

    // A thread that is its own apartment keeps its apartment objects.
    std::thread([&] {
        ThreadApartment own(ApartmentKind::SingleThreaded);
        EXPECT_EQ(recorded_thread(CLSID_TestApartment), this_thread_id());
        EXPECT_EQ(recorded_thread(CLSID_TestBoth), this_thread_id());
        EXPECT_EQ(recorded_thread(CLSID_TestMain), host) << "the main apartment stays the host";
    }).join();
}

TEST_F(ComponentThreadingTest, ObjectWithoutModelLivesInTheFirstSingleThreadedApartment)
{
    ApartmentThread main; // the process's first single-threaded apartment
    int64_t made_on_main = 0;
    main.run_here([&] { made_on_main = recorded_thread(CLSID_TestMain); });
    EXPECT_EQ(made_on_main, main.thread_id()) << "made on the main thread: used directly";

    EXPECT_EQ(recorded_thread_from_multithreaded(CLSID_TestMain), main.thread_id());

    std::thread([&] {
        ThreadApartment own(ApartmentKind::SingleThreaded);
        EXPECT_EQ(recorded_thread(CLSID_TestMain), main.thread_id()) << "another single-threaded apartment is not the main one";
    }).join();

    const int64_t host = recorded_thread_from_multithreaded(CLSID_TestApartment);
    EXPECT_NE(host, main.thread_id());
}

TEST_F(ComponentThreadingTest, HostBecomesTheMainApartmentWhenTheMainThreadLeaves)
{
    {
        ApartmentThread main;
        EXPECT_EQ(recorded_thread_from_multithreaded(CLSID_TestMain), main.thread_id());
    }
    const int64_t host = recorded_thread_from_multithreaded(CLSID_TestApartment);
    EXPECT_EQ(recorded_thread_from_multithreaded(CLSID_TestMain), host);
}

TEST_F(ComponentThreadingTest, SingleThreadedCallerServesCallsBackIntoItWhileItWaits)
{
    // The main thread calls an object on the host; inside that call the host
    // creates and calls an object of the main apartment. The main thread runs
    // that call while it waits for its own, instead of deadlocking.
    ApartmentThread main;
    InterfacePtr<ITestProbe> on_host;
    std::thread([&] {
        ThreadApartment own(ApartmentKind::MultiThreaded);
        ASSERT_EQ(component_runtime().create_instance(CLSID_TestApartment, on_host), platform::S_OK);
    }).join();
    ASSERT_TRUE(on_host);

    int64_t nested = 0;
    main.run_here([&] { EXPECT_EQ(on_host->RecordThroughPeer(1, &nested), platform::S_OK); });
    EXPECT_EQ(nested, main.thread_id());
}

TEST_F(ComponentThreadingTest, ForkedCopyNeverWaitsForItsParentsHostThread)
{
    ThreadApartment apartment(ApartmentKind::MultiThreaded);
    InterfacePtr<ITestProbe> probe;
    ASSERT_EQ(component_runtime().create_instance(CLSID_TestApartment, probe), platform::S_OK);
    int64_t parent_host = 0;
    ASSERT_EQ(probe->Record(&parent_host), platform::S_OK);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's host thread does not exist here: its proxies fail at
        // once, and new objects get a host thread of the child's own.
        int64_t thread = 0;
        int failures = 0;
        failures += probe->Record(&thread) != platform::RPC_E_DISCONNECTED;
        InterfacePtr<ITestProbe> fresh;
        failures += component_runtime().create_instance(CLSID_TestApartment, fresh) != platform::S_OK;
        failures += !fresh || fresh->Record(&thread) != platform::S_OK || thread == 0 || thread == ::gettid();
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    int64_t thread = 0;
    EXPECT_EQ(probe->Record(&thread), platform::S_OK);
    EXPECT_EQ(thread, parent_host) << "the parent goes on as before";
}

} // namespace
} // namespace kov::testing
