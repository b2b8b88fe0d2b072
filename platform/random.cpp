/*
 * Keeps one repeatable generator for the whole process behind a mutex and, independently of it,
 * fills buffers from the kernel's random source. Without seeding, the generator starts from state
 * 1 and gives the same sequence in each run.
 */
#include "platform/random.h"

#include "platform/clock.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/random.h>

namespace kov::platform {

namespace {
std::mutex g_random_lock;
uint32_t g_state = 1;
}

void seed_process_random(uint32_t seed)
{
    std::lock_guard guard(g_random_lock);
    g_state = seed;
}

void seed_process_random_with_time()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(current_clock().now().time_since_epoch()).count();
    seed_process_random(static_cast<uint32_t>(seconds));
}

int process_random()
{
    std::lock_guard guard(g_random_lock);
    // The classic linear congruential generator of the C run-time library.
    g_state = g_state * 214013u + 2531011u;
    // Bits 16 to 30 make the result: state 1 becomes 2745024, which gives 41.
    return static_cast<int>((g_state >> 16) & 0x7fff);
}

void os_random_bytes(std::span<uint8_t> buffer)
{
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("kovra: getrandom");
            std::abort(); // without a random source no secret can be made safely
        }
        // getrandom() may deliver fewer bytes than asked for, so the loop continues after those
        // already filled.
        done += size_t(n);
    }
}

} // namespace kov::platform
