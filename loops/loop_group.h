// One serial port's four alarm loops. The group opens its port, drives DTR
// and RTS in opposite phase (swapped on every cycle) and polls the four
// inputs on a thread of its own: an input counts as closed when it follows
// the phase, so a loop wired from DTR reads closed in both phases and a cut,
// shorted or stuck wire reads open at least every second cycle.
//
// Each enabled loop is one of three kinds:
// - a normal detector, armed by its leave delay once the system is On; when
//   it trips its enter delay runs and then it posts one alarm message;
// - an emergency switch, which posts a message and sets the state to Alarm at
//   once in any state but Alarm;
// - an on/off switch, each settled change of which arms or disarms the system.
//
// A group's state lives in a core that its poll thread shares: a thread that
// does not end within Close's bound keeps the core, with the port, until it
// ends, whatever happens to the group meanwhile.
#pragma once

#include "camera/delay_timer.h"
#include "loops/loop_settings.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kov {

class HistoryLogger;

inline constexpr char kConsoleAdministratorTitle[] = "KOVRA ALARM (ADMINISTRATOR) - Please press F1 for help";
inline constexpr char kConsoleUserTitle[] = "KOVRA ALARM - Please press F1 for help";

// The timing of a poll cycle and the bounds of the waits for it (all through
// the clock seam).
inline constexpr platform::Millis kLoopPollSleep { 300 };
inline constexpr platform::Millis kLoopSampleGap { 100 };
inline constexpr platform::Millis kLoopCheckBound { 5000 };
// A check guards against a port that never answers, not against a loaded
// machine: it waits kLoopCheckBound of system time but never less than this
// much real time.
inline constexpr platform::Millis kLoopCheckRealFloor { 15000 };
inline constexpr platform::Millis kLoopCloseBound { 2000 };
inline constexpr int kLoopTestCycles = 4;

// Keeps the module that runs the groups loaded while a poll thread runs. The
// module installs its lock and unlock; without them nothing is held.
void set_loop_thread_hold(void (*hold)(), void (*release)());

class LoopGroupCore : public std::enable_shared_from_this<LoopGroupCore> {
public:
    explicit LoopGroupCore(int port_number);
    LoopGroupCore(const LoopGroupCore&) = delete;
    LoopGroupCore& operator=(const LoopGroupCore&) = delete;

    // Opens the port, keeps its state, drives the lines and starts polling;
    // nothing when the group runs already. False (with an error line) when
    // the port cannot be used.
    bool Open();
    // Stops the timers and the polling, restores the port's state and closes it.
    void Close();

    // Tests every enabled loop over four cycles: 1 when each is in its normal
    // state. Opens the port first when it is not open; 0 when that fails or
    // the cycles do not come within their bound.
    int32_t Test();
    // Clears every loop's delays and flags and the posted flag.
    void Reset();
    // Clears the enter delays and the posted flag; armed loops stay armed.
    void ResetGood();
    // Polls one loop alone for four cycles: 1 when it read closed. The port
    // is opened for the test and closed after it.
    int32_t TestLoop(int loop);

    bool running() const { return m_running; }
    int port_number() const { return m_port_number; }
    LoopSettings& settings() { return m_settings; }
    // "COM3".
    std::string port_name() const;
    // The prepared message file of a loop.
    std::string prepared_file(int loop) const;

private:
    struct LoopState {
        std::atomic<int32_t> enter_over { 0 };
        std::atomic<int32_t> armed { 0 };
        bool enter_started { false };
        bool leave_started { false };
        std::string alarm_text;
        std::unique_ptr<DelayTimer> leave_timer;
        std::unique_ptr<DelayTimer> enter_timer;
        // The prepared message, kept so that an unwritable file loses no alarm.
        std::optional<std::string> prepared;
        // On/off switch: the reference and a change waiting to settle.
        bool reference_taken { false };
        bool last { false };
        std::optional<bool> pending;
        // Emergency switch: it read its normal state since it last posted.
        bool emergency_ready { true };
    };

    // What the poll thread works with besides the group.
    struct PollContext;

    void poll_thread();
    void drive_lines(HistoryLogger&);
    // One cycle's evaluation of a loop, under the group's lock.
    void evaluate(PollContext&, int loop, bool closed);
    void evaluate_switch(PollContext&, int loop, bool closed);
    void evaluate_emergency(PollContext&, int loop, bool tripped);
    void evaluate_normal(PollContext&, int loop, bool tripped);

    void write_message(PollContext&, int loop);
    void post_message(PollContext&, int loop);
    void drop_prepared(int loop);
    void clear_loop(int loop, bool keep_armed);
    // Sleeps through the clock seam; false when the group stopped meanwhile.
    bool pause(platform::Millis);
    // Restores the port's state and closes it, with the error lines.
    void restore_and_close(HistoryLogger&);
    void thread_ended(bool failed);
    // Waits (bounded) for the poll thread; true when it ended and was joined.
    bool join_poll_thread(std::chrono::nanoseconds real_wait);
    void error_line(HistoryLogger&, const char* what);

    const int m_port_number;
    LoopSettings m_settings;
    const std::string m_root;

    std::mutex m_lock; // the loop states, between the poll thread and the methods
    std::array<LoopState, kLoopsPerPort> m_loops;

    std::atomic<bool> m_running { false };
    std::atomic<bool> m_test_mode { false };
    std::atomic<bool> m_check_mode { false };
    std::atomic<int32_t> m_check_result { 1 };
    std::atomic<int32_t> m_cycles { 0 };
    std::atomic<int32_t> m_posted { 0 };
    std::atomic<int32_t> m_phase { 1 };

    // The poll thread, its end, the port and the check event.
    std::mutex m_thread_lock;
    std::condition_variable m_thread_event;
    std::thread m_thread;
    bool m_thread_done { true };
    bool m_handed_over { false };
    bool m_check_done { false };
    std::unique_ptr<platform::SerialPort> m_port;
};

// One port's group, as its owners hold it; destroying it closes it.
class LoopGroup {
public:
    // A group for the record of `port_number`, loaded now.
    static std::shared_ptr<LoopGroup> create(int port_number);
    ~LoopGroup() { m_core->Close(); }
    LoopGroup(const LoopGroup&) = delete;
    LoopGroup& operator=(const LoopGroup&) = delete;

    bool Open() { return m_core->Open(); }
    void Close() { m_core->Close(); }
    int32_t Test() { return m_core->Test(); }
    void Reset() { m_core->Reset(); }
    void ResetGood() { m_core->ResetGood(); }
    int32_t TestLoop(int loop) { return m_core->TestLoop(loop); }

    bool running() const { return m_core->running(); }
    int port_number() const { return m_core->port_number(); }
    LoopSettings& settings() { return m_core->settings(); }
    std::string port_name() const { return m_core->port_name(); }
    std::string prepared_file(int loop) const { return m_core->prepared_file(loop); }

private:
    explicit LoopGroup(std::shared_ptr<LoopGroupCore> core)
        : m_core(std::move(core))
    {
    }

    std::shared_ptr<LoopGroupCore> m_core;
};

} // namespace kov
