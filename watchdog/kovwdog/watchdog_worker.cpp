/*
 * Runs the beat loop on a detached thread. Each turn looks whether the engine has reset the named
 * event since the last beat, restarts the engine after too many misses, sets the event again and
 * pauses. The owner and the thread meet only in a Shared block, whose mutex guards the stop and
 * ended flags and whose condition variable wakes either side. Every Start makes a new block, so an
 * old thread that is slow to end cannot be revived by a later one.
 */
#include "watchdog/kovwdog/watchdog_worker.h"

#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/process_launch.h"
#include "platform/process_snapshot.h"
#include "platform/trace_points.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kov {

namespace {

// How long Stop waits beyond one beat.
constexpr platform::Millis kStopMargin { 2000 };

// Ends every process that runs this installation's engine program.
void terminate_engine(const std::string& engine_path)
{
    auto engines = platform::find_processes(engine_path);
    if (!engines.ok())
        return;
    for (const auto& engine : *engines)
        (void)platform::terminate_process(engine);
}

void start_engine(const std::string& engine_path, SettingsStore& store)
{
    platform::ProcessStart start;
    start.program = engine_path;
    start.environment = platform::clean_environment();
    start.group = platform::ProcessGroup::NewSession;
    // The launch is not retried here; after a failure the count starts again, and the next attempt
    // comes only after another full run of missed beats.
    if (auto started = platform::start_detached(start); !started)
        store.LogError("The watchdog could not start the engine: " + started.error().message);
}

} // namespace

// What the thread and its owner share; the thread keeps it alive, so an
// owner that stops waiting can go.
struct WatchdogWorker::Shared {
    std::function<void()> ended_by_itself;
    std::mutex mutex;
    std::condition_variable changed;
    bool stop { false };
    bool ended { false };
};

WatchdogWorker::WatchdogWorker(std::function<void()> ended_by_itself)
    : m_ended_by_itself(std::move(ended_by_itself))
{
}

WatchdogWorker::~WatchdogWorker()
{
    Stop();
}

// A thread that ended by itself leaves its block behind, so the ended flag decides, not the
// pointer alone.
bool WatchdogWorker::IsRunning() const
{
    if (!m_shared)
        return false;
    std::lock_guard lock(m_shared->mutex);
    return !m_shared->ended;
}

bool WatchdogWorker::Start()
{
    if (IsRunning())
        return true;
    auto shared = std::make_shared<Shared>();
    shared->ended_by_itself = m_ended_by_itself;
    try {
        // The thread gets its own shared_ptr to the block and is never joined; Stop waits for the
        // ended flag instead. m_shared is replaced only once the thread exists.
        std::thread(thread_main, shared).detach();
    } catch (const std::system_error&) {
        return false;
    }
    m_shared = std::move(shared);
    return true;
}

void WatchdogWorker::Stop()
{
    if (!m_shared)
        return;
    // Taking the block out makes IsRunning false at once, even if the wait below runs out, and a
    // second Stop does nothing.
    auto shared = std::move(m_shared);
    std::unique_lock lock(shared->mutex);
    shared->stop = true;
    shared->changed.notify_all();
    // Beat and margin make 5000 + 2000 = 7000 ms before the clock's conversion. A worker in its
    // pause wakes at once; the bound matters when it is busy restarting the engine.
    auto bound = platform::current_clock().real_timeout(kWatchdogBeat + kStopMargin);
    if (!shared->changed.wait_for(lock, bound, [&] { return shared->ended; })) {
        // Unlocked before logging, so the worker can set its ended flag meanwhile.
        lock.unlock();
        SettingsStore().LogError("The watchdog's worker did not end in time; it ends after its beat");
    }
}

void WatchdogWorker::thread_main(std::shared_ptr<Shared> shared)
{
    SettingsStore store;
    auto event = platform::NamedEvent::open(
        kernel_object_name(kWatchdogEventName, KernelObjectKind::Event), platform::OpenMode::OpenOrCreate);
    std::string engine_path = platform::join_path(store.BinFolder(), platform::kEngineProgram).value_or("");
    bool by_itself = false;
    if (!event.ok()) {
        store.LogError("The watchdog cannot open its event: " + event.error().message);
    } else {
        int unconsumed = 0;
        for (;;) {
            if (!event->is_set()) {
                unconsumed = 0; // the engine took the last beat
            } else {
                (void)event->reset();
                // With a limit of 12 the 13th miss in a row restarts the engine, about 13 * 5 = 65
                // seconds after the first beat it missed. The count rises only while the flag is
                // 1.
                if (store.GetEngineRunning() == 1 && ++unconsumed > kMostUnconsumedBeats) {
                    platform::trace_point("watchdog restarts the engine");
                    terminate_engine(engine_path);
                    // Read again because the flag may have been cleared while the processes were
                    // being ended; an engine that is meant to be stopped is not started.
                    if (store.GetEngineRunning() == 1)
                        start_engine(engine_path, store);
                    unconsumed = 0;
                }
            }
            (void)event->set(); // the next beat
            platform::trace_point("watchdog beat");
            if (store.GetEngineRunning() != 1) {
                by_itself = true;
                break;
            }
            // The beat's pause ends early for a stop.
            std::unique_lock lock(shared->mutex);
            // The predicate is tested before waiting, so a stop requested during the beat is not
            // missed.
            if (shared->changed.wait_for(lock, platform::current_clock().real_timeout(kWatchdogBeat),
                    [&] { return shared->stop; }))
                break;
        }
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
        shared->changed.notify_all();
        // A stop that came before the end was marked wins over the cleared flag, so the callback
        // does not run for it.
        if (shared->stop)
            by_itself = false;
    }
    // Called after the lock is released and ended is set, so a Stop made from the callback would
    // not wait for its own thread.
    if (by_itself && shared->ended_by_itself)
        shared->ended_by_itself();
}

} // namespace kov
