// The watchdog's worker: beats "KOVRAWatchDogEvent" every five seconds while
// the engine runs, and restarts the engine when it has not consumed more
// than twelve beats in a row. It ends by itself once the engine-running flag
// is cleared. Only the engine in this installation's BIN is ever ended.
#pragma once

#include "platform/clock.h"

#include <functional>
#include <memory>

namespace kov {

inline constexpr char kWatchdogEventName[] = "KOVRAWatchDogEvent";
inline constexpr platform::Millis kWatchdogBeat { 5000 };
inline constexpr int kMostUnconsumedBeats = 12;

class WatchdogWorker {
public:
    // `ended_by_itself` runs on the worker's thread when the engine-running
    // flag has ended it (not after Stop).
    explicit WatchdogWorker(std::function<void()> ended_by_itself = nullptr);
    ~WatchdogWorker();
    WatchdogWorker(const WatchdogWorker&) = delete;
    WatchdogWorker& operator=(const WatchdogWorker&) = delete;

    // Starts the thread unless it runs; false when it cannot start.
    bool Start();
    // Ends the thread, waiting at most one beat and a margin; a thread that
    // has not ended by then is logged and left to end on its own.
    void Stop();
    bool IsRunning() const;

private:
    struct Shared;
    static void thread_main(std::shared_ptr<Shared>);

    std::function<void()> m_ended_by_itself;
    std::shared_ptr<Shared> m_shared; // the running thread's, until it has ended
};

} // namespace kov
