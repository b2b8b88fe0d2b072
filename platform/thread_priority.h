// Scheduling priorities for the system's own threads: a short ladder above
// the normal priority for threads that must keep time (tickers, count-downs),
// and one step below it for background work that must never delay them.
// Raising a priority needs the right to (root has it); without that right the
// thread keeps its priority, which changes nothing but its timing.
#pragma once

namespace kov::platform {

enum class ThreadPriority { Lowest, Normal, AboveNormal, Highest };

// Sets the calling thread's priority relative to its process's. False when
// the system refused.
bool set_current_thread_priority(ThreadPriority);

} // namespace kov::platform
