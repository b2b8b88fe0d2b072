// The wake-up word under events: a generation counter that a setter bumps and
// whose waiters sleep on it with a futex. One word serves a whole namespace
// (shared through a mapped file) or all unnamed events of a process; a waiter
// re-checks what it waits for after every change, so a wake-up meant for
// another event costs a look, never a lost signal. Internal to the layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kov::platform {

struct alignas(8) WakeWord {
    uint32_t generation;
    // A hint: how many are asleep on the word, so that a set within one
    // process can skip the wake call. Words shared between processes are
    // always woken: waiters with a read-only view of the word (users on
    // root's namespace) cannot count themselves, and a count others may
    // write must not decide whether anyone wakes.
    uint32_t waiters;
};

// Process: one process's word. Machine: a word shared through a file that the
// caller may write. MachineReadOnly: one the caller only maps to read (it
// waits there, and never counts itself as a waiter).
enum class Sharing { Process, Machine, MachineReadOnly };

struct WakeWatch {
    WakeWord* word;
    Sharing sharing;
    uint32_t seen; // the generation the waiter saw before its last look
};

// Moves the word on and wakes everyone asleep on it.
void wake_all(WakeWord&, Sharing);

// Takes the current generation of every watched word. Call before looking at
// the state the words guard.
void note_generations(std::span<WakeWatch>);

// Sleeps until one of the words moves past what note_generations saw, the
// deadline (monotonic) passes, or a signal arrives. Returns false only when
// the deadline has passed.
bool sleep_until_change(std::span<WakeWatch>, std::optional<std::chrono::steady_clock::time_point> deadline);

// Tests: behave as on a kernel without vector futex waits (before 5.16, or
// behind a filter), where a sleep over several words polls in short slices.
void set_vector_waits_for_testing(bool available);

} // namespace kov::platform
