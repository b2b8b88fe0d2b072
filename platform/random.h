// Two sources of randomness. The process generator stands in for the C run-time
// library's rand(): 0..32767, seeded with the time, one per process; the system
// uses it for names and filler. Anything secret or guess-sensitive (key
// material, session numbers, passwords, the installation identity, the alarm
// site's folder names) comes from the operating system's random source instead.
#pragma once

#include <cstdint>
#include <span>

namespace kov::platform {

inline constexpr int kProcessRandomMax = 32767;

// Seeds the process generator (the Parts seed it with the time in seconds).
void seed_process_random(uint32_t seed);
// Seeds it with the current time in seconds.
void seed_process_random_with_time();
// The next value, 0..32767. Thread-safe.
int process_random();

// Fills the buffer from the kernel's random source (getrandom). Never fails:
// it blocks until the kernel has entropy.
void os_random_bytes(std::span<uint8_t>);

} // namespace kov::platform
