// Named objects: how fast an event set in one process wakes a waiter in
// another, and what a mutex costs with and without contention.
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

using namespace kov::platform;

namespace {

kov::testing::TestMachine& bench_machine()
{
    static auto* machine = new kov::testing::TestMachine();
    return *machine;
}

// One iteration is a round trip: set here wakes the echo process, whose set
// wakes this one, so a set-to-wake hop takes half the reported time. With an
// identity the echo process is a user's: it waits on a read-only view and
// sets through the object broker.
void event_round_trip(benchmark::State& state, std::optional<kov::testing::Identity> identity)
{
    bench_machine();
    auto ping = NamedEvent::open("Global\\BenchPing", OpenMode::OpenOrCreate);
    auto pong = NamedEvent::open("Global\\BenchPong", OpenMode::OpenOrCreate);
    auto stop = NamedEvent::open("Global\\BenchStop", OpenMode::OpenOrCreate);
    if (!ping || !pong || !stop) {
        state.SkipWithError("cannot create the events");
        return;
    }
    (void)stop->reset();
    auto echo = kov::testing::ChildProcess::start(kov::testing::helper_path("object_helper"),
        { "event", "Global\\BenchPing", "existing", "event", "Global\\BenchPong", "existing", "event", "Global\\BenchStop", "existing",
            "echo", "Global\\BenchPing", "Global\\BenchPong", "Global\\BenchStop" },
        identity);
    if (echo.read_line() != "opened" || echo.read_line() != "opened" || echo.read_line() != "opened" || echo.read_line() != "echoing") {
        state.SkipWithError("the echo process did not start");
        return;
    }
    for (auto _ : state) {
        (void)ping->set();
        auto woke = pong->wait(Millis(10000));
        if (!woke || !*woke) {
            state.SkipWithError("no answer");
            break;
        }
        (void)pong->reset();
    }
    (void)stop->set();
    echo.wait();
    state.SetLabel("round trip = 2 set-to-wake hops");
}

void EventRoundTripAcrossProcesses(benchmark::State& state) { event_round_trip(state, std::nullopt); }
BENCHMARK(EventRoundTripAcrossProcesses)->UseRealTime();

// The same with a user's echo process: one hop is root's set, the other a
// user's set through the object broker.
void EventRoundTripWithAUser(benchmark::State& state)
{
    if (!kov::testing::running_as_root()) {
        state.SkipWithError("needs root to start a process as another user");
        return;
    }
    bench_machine().start_object_broker();
    event_round_trip(state, kov::testing::Identity { 65534, 65534, {} });
}
BENCHMARK(EventRoundTripWithAUser)->UseRealTime();

void EventSetWithoutWaiters(benchmark::State& state)
{
    bench_machine();
    auto event = NamedEvent::open("Global\\BenchIdle", OpenMode::OpenOrCreate);
    for (auto _ : state) {
        (void)event->set();
        (void)event->reset();
    }
}
BENCHMARK(EventSetWithoutWaiters);

void MutexLockUnlock(benchmark::State& state)
{
    bench_machine();
    // Each thread opens its own handle, as each program would.
    auto mutex = NamedMutex::open("Global\\BenchMutex", OpenMode::OpenOrCreate);
    if (!mutex) {
        state.SkipWithError("cannot create the mutex");
        return;
    }
    for (auto _ : state) {
        (void)mutex->lock();
        benchmark::ClobberMemory();
        (void)mutex->unlock();
    }
}
BENCHMARK(MutexLockUnlock)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

} // namespace
