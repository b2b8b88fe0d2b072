/*
 * Drives CameraWorker and AlarmCallWorker from the test thread and compares what their own threads
 * wrote to the fake modules' call log. Because the module calls happen on another thread, a test
 * first waits for a number of recorded calls or for IsRunning to turn, and only then compares the
 * log. The stuck cases hold the module inside one call with a block file and lift it later, so
 * that the worker's time limits and its recovery both show.
 */
#include "engine/alarm_call_worker.h"
#include "engine/camera_worker.h"
#include "engine/tests/engine_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

using namespace kov;
using namespace kov::testing;

namespace {

class EngineWorkerTest : public EngineMachineTest {
protected:

    static std::function<int()> one_camera()
    {
        return [] { return 1; };
    }

    // Waits until the fake has recorded `count` calls of its class.
    static void await_calls(const std::string& cls, size_t count)
    {
        // At least `count` calls are enough, since the worker may already be further on; the tests
        // compare the exact sequence later. A failed assertion leaves only this helper, not the
        // test that called it.
        ASSERT_TRUE(eventually([&] { return calls_of(cls).size() >= count; })) << cls << " stopped at "
                                                                                 << calls_of(cls).size();
    }

    static std::set<long> threads_of(const std::string& cls)
    {
        std::set<long> threads;
        for (auto& call : fake_calls()) {
            // The dot closes the class name, so a longer name that merely begins with `cls` does
            // not match.
            if (call.call.rfind(cls + ".", 0) == 0)
                threads.insert(call.thread);
        }
        return threads;
    }
};

// Worker waits of 15 s and camera checks of 10 s + 6 s last a hundredth.
class StuckWorkerTest : public EngineWorkerTest {
protected:
    // A 15 s wait gives up after 150 ms, and a check of 10 s + 6 s after 160 ms.
    std::string profile_text() const override { return "time_scale = 100\n"; }
};

} // namespace

TEST_F(EngineWorkerTest, CameraCallsRunOnTheWorkersOwnThreadAndOnlyWhenAWantedValueChanges)
{
    register_fakes({ "fake_camera" });
    CameraWorker worker(one_camera());
    // Each request waits for its call, so that none is merged with the next.
    worker.Preview(1);
    // The creation of the module object is a recorded call too, so the first request makes two
    // lines: create and Preview(1).
    await_calls("CAMNEW", 2);
    worker.Detect(1);
    await_calls("CAMNEW", 3);
    worker.Preview(0); // detection stays: the enter delay of a camera must not restart
    await_calls("CAMNEW", 4);
    worker.Preview(1);
    await_calls("CAMNEW", 5);
    EXPECT_EQ(worker.Check(), 1);
    worker.Detect(0);
    // Check was the sixth call, which makes StartDetect(0) the seventh.
    await_calls("CAMNEW", 7);
    EXPECT_TRUE(worker.IsRunning());
    worker.Preview(0); // both off: returns once the thread has ended
    // No waiting is needed here or for the release below, because the request that drops the last
    // wish returns after the thread's end.
    EXPECT_FALSE(worker.IsRunning());

    EXPECT_EQ(calls_of("CAMNEW"),
        (std::vector<std::string> { "CAMNEW.create()", "CAMNEW.Preview(1)", "CAMNEW.StartDetect(1)", "CAMNEW.Preview(0)",
            "CAMNEW.Preview(1)", "CAMNEW.Check()", "CAMNEW.StartDetect(0)", "CAMNEW.Preview(0)", "CAMNEW.release()" }));
    auto threads = threads_of("CAMNEW");
    ASSERT_EQ(threads.size(), 1u) << "one thread makes every camera call";
    // The fake writes its gettid() into each line, so the two numbers can be compared directly.
    EXPECT_NE(*threads.begin(), long(::gettid()));
}

TEST_F(EngineWorkerTest, CheckWhileDetectionIsOffKeepsTheThreadUntilARequestDropsBoth)
{
    register_fakes({ "fake_camera" });
    set_fake_answer("CAMNEW", 0);
    CameraWorker worker(one_camera());
    EXPECT_EQ(worker.Check(), 0);
    EXPECT_TRUE(worker.IsRunning());
    // Detection was never on, so this changes no value and the log shows no StartDetect(0); the
    // request still lets the thread end.
    worker.Detect(0);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(calls_of("CAMNEW"), (std::vector<std::string> { "CAMNEW.create()", "CAMNEW.Check()", "CAMNEW.release()" }));
}

TEST_F(EngineWorkerTest, WithoutTheCameraModuleTheCheckFailsAndNothingHangs)
{
    CameraWorker worker(one_camera());
    // A missing module gives the same 0 as a failed camera.
    EXPECT_EQ(worker.Check(), 0);
    EXPECT_TRUE(eventually([&] { return !worker.IsRunning(); }));
    worker.Detect(1);
    EXPECT_TRUE(eventually([&] { return !worker.IsRunning(); }));
    EXPECT_FALSE(worker.IsStuck());
}

TEST_F(StuckWorkerTest, AStuckCameraModuleMakesTheWaitsGiveUpAndNoSecondThreadStarts)
{
    register_fakes({ "fake_camera" });
    // The block has to exist before the request, because the fake looks for it just once the call
    // is recorded.
    BlockedCall blocked("CAMNEW", "StartDetect");
    CameraWorker worker(one_camera());
    worker.Detect(1);
    await_calls("CAMNEW", 2); // inside StartDetect(1)

    // The fake would answer 1, so this 0 can only come from the wait that gave up.
    EXPECT_EQ(worker.Check(), 0) << "a check that is not answered in time fails";
    EXPECT_TRUE(worker.IsStuck());
    worker.Detect(0);  // does not wait for a stuck thread
    worker.Preview(1); // only remembered
    EXPECT_EQ(worker.Check(), 0);
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_EQ(count_of("CAMNEW.create()"), 1u);
    EXPECT_NE(error_log().find("The camera module did not finish the camera check in time"), std::string::npos);

    // Back from the module, the thread takes the latest wishes.
    blocked.unblock();
    // StartDetect(1) returns first; Preview(1), asked for while the thread was stuck, then reaches
    // the module on the same object.
    ASSERT_TRUE(eventually([&] { return count_of("CAMNEW.Preview(1)") == 1; }));
    worker.Preview(0);
    ASSERT_TRUE(eventually([&] { return !worker.IsRunning(); }));
    EXPECT_FALSE(worker.IsStuck());
    EXPECT_EQ(count_of("CAMNEW.create()"), 1u) << read_file(fake_file("fake-calls.log")) << error_log();
    EXPECT_EQ(calls_of("CAMNEW").back(), "CAMNEW.release()");

    // Once it has ended, a new request gets a new thread.
    worker.Detect(1);
    // The log is never cleared in this test, so the second thread's object is creation number two.
    ASSERT_TRUE(eventually([&] { return count_of("CAMNEW.create()") == 2; }));
    worker.Detect(0);
    EXPECT_TRUE(eventually([&] { return !worker.IsRunning(); }));
}

TEST_F(EngineWorkerTest, TheAlarmCallRunsOnItsOwnThreadUntilStopped)
{
    register_fakes({ "fake_connect" });
    AlarmCallWorker worker;
    ASSERT_TRUE(worker.Start());
    await_calls("CONNECT", 2);
    EXPECT_TRUE(worker.IsRunning());
    // True means that the thread has ended, so StopAlarm and release are already in the log.
    EXPECT_TRUE(worker.Stop());
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(calls_of("CONNECT"),
        (std::vector<std::string> { "CONNECT.create()", "CONNECT.StartAlarm()", "CONNECT.StopAlarm()", "CONNECT.release()" }));
    auto threads = threads_of("CONNECT");
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), long(::gettid()));
}

TEST_F(StuckWorkerTest, AStuckAlarmCallMakesStopGiveUpAndNoSecondCallStarts)
{
    register_fakes({ "fake_connect" });
    BlockedCall blocked("CONNECT", "StartAlarm");
    AlarmCallWorker worker;
    ASSERT_TRUE(worker.Start());
    await_calls("CONNECT", 2);
    // The thread is still inside StartAlarm, so Stop runs out of time and returns false with the
    // call left running.
    EXPECT_FALSE(worker.Stop());
    EXPECT_TRUE(worker.IsRunning());
    // Start succeeds because a call is already under way; the single creation below shows that it
    // made no other.
    EXPECT_TRUE(worker.Start());
    EXPECT_EQ(count_of("CONNECT.create()"), 1u);
    EXPECT_NE(error_log().find("did not end its alarm call in time"), std::string::npos);

    blocked.unblock();
    // No further Stop is needed: the earlier one still holds, despite the Start in between, once
    // StartAlarm returns.
    ASSERT_TRUE(eventually([&] { return !worker.IsRunning(); }));
    EXPECT_EQ(calls_of("CONNECT").back(), "CONNECT.release()");
    EXPECT_EQ(count_of("CONNECT.StopAlarm()"), 1u);
}

TEST_F(EngineWorkerTest, WithoutTheConnectionModuleTheAlarmCallEndsAtOnce)
{
    AlarmCallWorker worker;
    worker.Start();
    EXPECT_TRUE(eventually([&] { return !worker.IsRunning(); }));
    // Stopping a call that has already ended by itself counts as success.
    EXPECT_TRUE(worker.Stop());
}
