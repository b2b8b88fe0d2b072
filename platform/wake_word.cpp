/*
 * Puts a thread to sleep on one or more futex words until a generation changes or a deadline
 * passes. The caller notes the generations, checks its own conditions, then sleeps; a wake that
 * falls in between has already moved the generation, so the kernel sees a mismatch and returns at
 * once. A true result can also come from a signal or an expired slice, so the caller must check
 * its conditions again.
 */
#include "platform/wake_word.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace kov::platform {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

std::atomic_ref<uint32_t> generation_of(WakeWord& word) { return std::atomic_ref<uint32_t>(word.generation); }
std::atomic_ref<uint32_t> waiters_of(WakeWord& word) { return std::atomic_ref<uint32_t>(word.waiters); }

// Waker and sleeper must pass the same sharing, since the kernel keeps private and shared futexes
// under different keys.
int private_flag(Sharing sharing) { return sharing == Sharing::Process ? FUTEX_PRIVATE_FLAG : 0; }

// steady_clock is CLOCK_MONOTONIC on Linux; futexes take absolute deadlines on it.
timespec to_timespec(SteadyPoint point)
{
    auto since = point.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The part left after whole seconds: 1.5 s becomes 1 and 500000000.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    if (seconds.count() < 0)
        return timespec { 0, 0 };
    return timespec { time_t(seconds.count()), long(nanos.count()) };
}

// false when the deadline passed
bool wait_one(WakeWatch& watch, const timespec* deadline)
{
    // FUTEX_WAIT_BITSET takes an absolute deadline where plain FUTEX_WAIT takes a relative one;
    // the match-any mask lets an ordinary FUTEX_WAKE reach it. A null deadline waits without
    // limit.
    long result = ::syscall(SYS_futex, &watch.word->generation, FUTEX_WAIT_BITSET | private_flag(watch.sharing),
        watch.seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(result < 0 && errno == ETIMEDOUT);
}

// Mirrors the kernel's futex_waitv entry, so field order and widths must not change, and reserved
// must be zero.
struct FutexWaitv {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

std::atomic<bool> g_waitv_unavailable { false };
constexpr size_t kMaxVectorWait = 128;

// 0: woken or changed; 1: deadline passed; -1: the call is not available here
int wait_many(std::span<WakeWatch> watches, const timespec* deadline)
{
    std::vector<FutexWaitv> waiters;
    waiters.reserve(watches.size());
    for (auto& watch : watches)
        waiters.push_back({ watch.seen, reinterpret_cast<uint64_t>(&watch.word->generation),
            uint32_t(FUTEX_32 | private_flag(watch.sharing)), 0 });
    long result = ::syscall(SYS_futex_waitv, waiters.data(), unsigned(waiters.size()), 0u, deadline, CLOCK_MONOTONIC);
    if (result >= 0)
        return 0;
    switch (errno) {
    case ETIMEDOUT:
        return 1;
    case EAGAIN:
    case EINTR:
        return 0;
    default: // ENOSYS, or a filter that refuses the call
        return -1;
    }
}

} // namespace

void wake_all(WakeWord& word, Sharing sharing)
{
    // The generation moves before the count is read, while a sleeper raises the count before the
    // kernel compares the generation. Either the waker sees the sleeper or the sleeper sees the
    // change, so skipping the system call loses no wake.
    generation_of(word).fetch_add(1);
    if (sharing != Sharing::Process || waiters_of(word).load() != 0)
        ::syscall(SYS_futex, &word.generation, FUTEX_WAKE | private_flag(sharing), INT_MAX, nullptr, nullptr, 0);
}

void note_generations(std::span<WakeWatch> watches)
{
    for (auto& watch : watches)
        watch.seen = generation_of(*watch.word).load();
}

bool sleep_until_change(std::span<WakeWatch> watches, std::optional<SteadyPoint> deadline)
{
    if (watches.empty())
        return false;
    timespec deadline_spec {};
    if (deadline)
        deadline_spec = to_timespec(*deadline);
    const timespec* deadline_pointer = deadline ? &deadline_spec : nullptr;

    for (auto& watch : watches) {
        if (watch.sharing != Sharing::MachineReadOnly)
            waiters_of(*watch.word).fetch_add(1);
    }

    bool in_time = true;
    if (watches.size() == 1) {
        in_time = wait_one(watches[0], deadline_pointer);
    } else {
        // A list above the kernel's limit goes straight to slices without marking the call
        // unavailable, so shorter lists still use it.
        bool try_vector = !g_waitv_unavailable.load(std::memory_order_relaxed) && watches.size() <= kMaxVectorWait;
        int outcome = try_vector ? wait_many(watches, deadline_pointer) : -1;
        if (outcome < 0) {
            if (try_vector)
                g_waitv_unavailable.store(true, std::memory_order_relaxed);
            // Without a vector wait, sleep on the first word in short slices and
            // let the caller look at everything after each.
            auto slice_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            // Only a slice cut short by the real deadline may report a timeout. With 3 ms left,
            // expiry returns false; with 20 ms left, the 5 ms slice expires and returns true.
            bool slice_is_deadline = deadline && *deadline <= slice_end;
            timespec slice = to_timespec(slice_is_deadline ? *deadline : slice_end);
            bool woke = wait_one(watches[0], &slice);
            in_time = woke || !slice_is_deadline;
        } else {
            in_time = outcome == 0;
        }
    }

    for (auto& watch : watches) {
        if (watch.sharing != Sharing::MachineReadOnly)
            waiters_of(*watch.word).fetch_sub(1);
    }
    return in_time;
}

void set_vector_waits_for_testing(bool available)
{
    g_waitv_unavailable.store(!available);
}

} // namespace kov::platform
