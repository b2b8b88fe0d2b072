/*
 * Watches the loops wired to a serial port's input lines and turns their changes into alarm
 * messages and alarm states. Open saves the port's state and starts a poll thread; each cycle
 * samples the inputs, evaluates them against the phase being driven, then flips the output lines.
 * m_lock guards the loops' timers and prepared messages, m_thread_lock the handshake between the
 * thread and its callers; the two are not nested here. Close takes the port back, or leaves it to
 * a thread that does not end in time.
 */
#include "loops/loop_group.h"

#include "foundation/global_state.h"
#include "foundation/history_logger.h"
#include "foundation/message_poster.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/trace_points.h"
#include "platform/window_directory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace kov {

namespace {

std::atomic<void (*)()> g_hold { nullptr };
std::atomic<void (*)()> g_release { nullptr };

void hold_module()
{
    if (auto hold = g_hold.load())
        hold();
}

void release_module()
{
    if (auto release = g_release.load())
        release();
}

bool console_window_open()
{
    return platform::WindowDirectory::find(kConsoleAdministratorTitle).ok()
        || platform::WindowDirectory::find(kConsoleUserTitle).ok();
}

// Where the clock's conversion makes the bound very short, the floor stands, so the poll thread
// still gets real time for its cycles.
std::chrono::nanoseconds check_wait()
{
    return std::max(platform::current_clock().real_timeout(kLoopCheckBound),
        std::chrono::nanoseconds(kLoopCheckRealFloor));
}

// The format takes exactly one %s, the loop's name; a line is cut at 255 characters.
std::string loop_line(const char* format, const std::string& name)
{
    char line[256];
    std::snprintf(line, sizeof line, format, name.c_str());
    return line;
}

} // namespace

// To be called before the first thread starts: the pointers are read at each use, so a later
// change could run a release without its hold. Null means nothing is called.
void set_loop_thread_hold(void (*hold)(), void (*release)())
{
    g_hold = hold;
    g_release = release;
}

// The poll thread's own store (the global state) and logger.
struct LoopGroupCore::PollContext {
    SettingsStore store;
    HistoryLogger logger;
    // Needs store declared before it. It is read once per thread, so a changed setting takes
    // effect at the next Open.
    TimeBase time_base { store.UseUtc() != 0 ? TimeBase::Utc : TimeBase::Local };
};

// The core is a shared object of its own because the poll thread holds a reference to it, which
// keeps it alive even after a Close that gave up waiting.
std::shared_ptr<LoopGroup> LoopGroup::create(int port_number)
{
    return std::shared_ptr<LoopGroup>(new LoopGroup(std::make_shared<LoopGroupCore>(port_number)));
}

// Loads the settings and leaves the device alone, so a group can be made just to see whether a
// loop is enabled.
LoopGroupCore::LoopGroupCore(int port_number)
    : m_port_number(port_number)
    , m_root(m_settings.store().RootFolder())
{
    m_settings.SetPortNumber(port_number);
    m_settings.Load();
}

std::string LoopGroupCore::port_name() const
{
    return platform::com_port_name(m_port_number);
}

// The name is fixed per port and loop, so a new trip overwrites an earlier file and drop_prepared
// can find it without stored state. Empty without a root folder or when the path does not resolve.
std::string LoopGroupCore::prepared_file(int loop) const
{
    if (m_root.empty())
        return {};
    auto folder = platform::resolve_path(m_root, platform::kPostBoxMessagesFolder);
    if (!folder)
        return {};
    return *folder + "/loop-" + port_name() + "-" + std::to_string(loop) + kPreparedMessageExtension;
}

void LoopGroupCore::error_line(HistoryLogger& logger, const char* what)
{
    logger.WriteError(std::string(what) + port_name());
}

bool LoopGroupCore::Open()
{
    if (m_running)
        return true;
    HistoryLogger logger;
    // A poll thread that ended by itself (a failed status read) is joined
    // first; one handed the port over at a Close holds it until it ends.
    if (!join_poll_thread(std::chrono::nanoseconds(0))) {
        error_line(logger, "Can't open ");
        return false;
    }

    auto list = platform::SerialPortList::machine();
    const platform::SerialPortEntry* entry = list.port(m_port_number);
    const std::string recorded = m_settings.GetPortName();
    if (!entry || (!recorded.empty() && recorded != entry->name)) {
        // The record was made for another device than the one now under this number.
        error_line(logger, "Can't open ");
        return false;
    }
    auto port = platform::open_serial_port(*entry);
    if (!port) {
        error_line(logger, "Can't open ");
        return false;
    }
    // m_port gets the port only once its state is saved, so restore_and_close has a state to put
    // back.
    if (!(*port)->save_state()) {
        error_line(logger, "Can't get state ");
        (void)(*port)->close();
        return false;
    }
    m_port = std::move(*port);
    // The lines are driven before the first sample because evaluation compares the inputs with
    // m_phase. m_running must be true before the thread starts, or its loop would end at once.
    m_phase = 1;
    drive_lines(logger);
    m_running = true;
    {
        std::lock_guard guard(m_thread_lock);
        m_thread_done = false;
        m_handed_over = false;
    }
    // One hold per thread, released after its join or, when the port was handed over, by the
    // thread itself.
    hold_module();
    m_thread = std::thread([self = shared_from_this()] { self->poll_thread(); });
    return true;
}

// The two outputs are opposite: phase 1 drives on and off, phase 0 off and on. A failure is logged
// and polling goes on.
void LoopGroupCore::drive_lines(HistoryLogger& logger)
{
    const bool phase = m_phase != 0;
    if (!m_port || !m_port->set_lines(phase, !phase))
        error_line(logger, "Can't set state ");
}

// Wakes early when Close clears m_running; false tells the poll thread to stop.
bool LoopGroupCore::pause(platform::Millis duration)
{
    std::unique_lock guard(m_thread_lock);
    m_thread_event.wait_for(guard, platform::current_clock().real_timeout(duration), [&] { return !m_running; });
    return m_running;
}

void LoopGroupCore::poll_thread()
{
    PollContext context;
    {
        std::lock_guard guard(m_lock);
        for (auto& loop : m_loops) {
            // A switch's position on the first cycle becomes its reference, so opening the port
            // switches nothing.
            loop.reference_taken = false;
            loop.pending.reset();
        }
    }
    bool failed = false;
    while (m_running) {
        if (!pause(kLoopPollSleep))
            break;
        std::array<int, 4> high {};
        for (int sample = 0; sample < 3 && !failed; ++sample) {
            if (sample > 0 && !pause(kLoopSampleGap))
                break;
            auto inputs = m_port->read_inputs();
            if (!inputs) {
                failed = true;
                break;
            }
            high[0] += inputs->dsr;
            high[1] += inputs->rlsd;
            high[2] += inputs->cts;
            high[3] += inputs->ring;
        }
        if (failed) {
            m_running = false;
            error_line(context.logger, "Can't get loop status ");
        } else if (m_running) {
            // Not reached when a stop cut the samples short, since the counts would be incomplete.
            std::lock_guard guard(m_lock);
            for (int loop = 0; loop < kLoopsPerPort; ++loop) {
                // The majority of three samples decides: 2 high count as high, 1 as low. High
                // means closed in phase 1 and low means closed in phase 0, so a line stuck at one
                // level reads closed and open in turn.
                const bool is_high = high[size_t(loop)] >= 2;
                evaluate(context, loop, is_high == (m_phase != 0));
            }
        }
        // A test ends the thread after its cycles; a check only reports, and polling goes on.
        if (m_test_mode && ++m_cycles >= kLoopTestCycles)
            m_running = false;
        if (m_check_mode && ++m_cycles >= kLoopTestCycles) {
            std::lock_guard guard(m_thread_lock);
            m_check_mode = false;
            m_check_done = true;
            m_thread_event.notify_all();
        }
        if (failed)
            break;
        // Flipped after the evaluation, which needs the phase the samples were taken under. The
        // next cycle sleeps before it samples the new levels.
        m_phase = m_phase != 0 ? 0 : 1;
        drive_lines(context.logger);
    }
    thread_ended(failed);
}

// The poll thread's last step. A thread that ended on a failed status read
// gives the port back at once, so that the next test opens it again; one
// that Close gave up waiting for restores and closes the port it was handed.
void LoopGroupCore::thread_ended(bool failed)
{
    bool handed_over;
    {
        // Close decides about the hand-over under this same lock: either it sees m_thread_done and
        // restores the port, or this thread sees m_handed_over and does it.
        std::lock_guard guard(m_thread_lock);
        handed_over = m_handed_over;
        m_thread_done = true;
        // A waiting Test gets its 0 now instead of running into its time limit.
        if (m_check_mode) {
            m_check_result = 0;
            m_check_mode = false;
            m_check_done = true;
        }
        m_thread_event.notify_all();
    }
    // After a failed read a caller may already see m_thread_done, but it still joins, and so waits
    // until the port is closed here.
    if (handed_over || failed) {
        HistoryLogger logger;
        restore_and_close(logger);
    }
    if (handed_over)
        release_module();
}

// False leaves the thread running and still to be joined. With a wait of 0 it only collects a
// thread that has already reported its end.
bool LoopGroupCore::join_poll_thread(std::chrono::nanoseconds real_wait)
{
    if (!m_thread.joinable())
        return true;
    std::unique_lock guard(m_thread_lock);
    if (!m_thread_event.wait_for(guard, real_wait, [&] { return m_thread_done; }))
        return false;
    guard.unlock();
    m_thread.join();
    release_module();
    return true;
}

void LoopGroupCore::restore_and_close(HistoryLogger& logger)
{
    // Taken out first: once closed, the port may be opened again at once.
    std::unique_ptr<platform::SerialPort> port = std::move(m_port);
    // After a failed read the poll thread has given the port back already, and Close finds nothing
    // left to do.
    if (!port)
        return;
    if (!port->restore_state())
        error_line(logger, "Can't set state ");
    // Closed also when the restore failed: the port never stays held.
    if (!port->close())
        error_line(logger, "Can't close com handle");
}

void LoopGroupCore::Close()
{
    std::vector<std::unique_ptr<DelayTimer>> timers;
    {
        std::lock_guard guard(m_lock);
        for (int loop = 0; loop < kLoopsPerPort; ++loop) {
            timers.push_back(std::move(m_loops[size_t(loop)].leave_timer));
            timers.push_back(std::move(m_loops[size_t(loop)].enter_timer));
            drop_prepared(loop);
        }
    }
    for (auto& timer : timers) {
        if (timer)
            timer->Stop();
    }
    {
        // Cleared under the lock that pause waits with, so a thread about to sleep cannot miss the
        // notice.
        std::lock_guard guard(m_thread_lock);
        m_running = false;
        m_thread_event.notify_all();
    }
    if (!m_thread.joinable())
        return;
    HistoryLogger logger;
    if (join_poll_thread(platform::current_clock().real_timeout(kLoopCloseBound))) {
        restore_and_close(logger);
        return;
    }
    // The thread sits in a status read that does not return: it gets the
    // port and restores and closes it as its last step.
    bool ended_meanwhile = false;
    {
        // The thread may have ended between the wait and this lock. It then saw no hand-over, so
        // the join and the restore are done here.
        std::lock_guard guard(m_thread_lock);
        ended_meanwhile = m_thread_done;
        if (!ended_meanwhile)
            m_handed_over = true;
    }
    if (ended_meanwhile) {
        m_thread.join();
        release_module();
        restore_and_close(logger);
        return;
    }
    m_thread.detach();
    logger.WriteError("The loop detector of " + port_name() + " does not answer; it closes the port when it returns");
}

// Checks on the live poll thread, opening the port if it is not polling, and leaves it open;
// LoopDetector closes the groups it made for a check. All loops are disarmed first, so their leave
// delays start over.
int32_t LoopGroupCore::Test()
{
    if (!m_running && !Open())
        return 0;
    {
        std::lock_guard guard(m_lock);
        for (int loop = 0; loop < kLoopsPerPort; ++loop)
            clear_loop(loop, false);
    }
    {
        std::lock_guard guard(m_thread_lock);
        // The result starts at 1 and evaluate lowers it. The mode is set last because the poll
        // thread acts on it as soon as it sees it.
        m_check_result = 1;
        m_cycles = 0;
        m_check_done = false;
        m_check_mode = true;
    }
    std::unique_lock guard(m_thread_lock);
    const bool done = m_thread_event.wait_for(guard, check_wait(),
        [&] { return m_check_done; });
    // After a timeout this puts the poll thread back to normal evaluation.
    m_check_mode = false;
    guard.unlock();
    if (!done) {
        HistoryLogger logger;
        logger.WriteError("The loop check of " + port_name() + " got no answer in time");
        return 0;
    }
    return m_check_result;
}

// Callers hold m_lock. The enter side is always cleared; with keep_armed, as in ResetGood, the
// leave timer and the armed flag stay, so the loop needs no new leave delay.
void LoopGroupCore::clear_loop(int loop, bool keep_armed)
{
    LoopState& state = m_loops[size_t(loop)];
    // Stopping a timer sets its flag: the flags are cleared after the stops.
    if (state.enter_timer)
        state.enter_timer->Stop();
    state.enter_timer.reset();
    state.enter_over = 0;
    state.enter_started = false;
    if (!keep_armed) {
        if (state.leave_timer)
            state.leave_timer->Stop();
        state.leave_timer.reset();
        state.armed = 0;
        state.leave_started = false;
    }
    drop_prepared(loop);
}

void LoopGroupCore::Reset()
{
    m_test_mode = false;
    m_check_mode = false;
    std::lock_guard guard(m_lock);
    for (int loop = 0; loop < kLoopsPerPort; ++loop)
        clear_loop(loop, false);
    // Lets the group's normal loops post again.
    m_posted = 0;
}

void LoopGroupCore::ResetGood()
{
    m_test_mode = false;
    m_check_mode = false;
    std::lock_guard guard(m_lock);
    for (int loop = 0; loop < kLoopsPerPort; ++loop)
        clear_loop(loop, true);
    m_posted = 0;
}

// Tests one loop by switching the others off in the loaded settings, which are put back
// afterwards, also when Open fails. Running detection is closed first, since its thread reads
// these settings, and is not started again.
int32_t LoopGroupCore::TestLoop(int loop)
{
    if (loop < 0 || loop >= kLoopsPerPort)
        return 0;
    if (m_running)
        Close();
    std::array<int32_t, kLoopsPerPort> enabled;
    for (int i = 0; i < kLoopsPerPort; ++i) {
        enabled[size_t(i)] = m_settings.GetEnabled(i);
        m_settings.SetEnabled(i, i == loop ? enabled[size_t(i)] : 0);
    }
    m_cycles = 0;
    m_check_result = 1;
    m_test_mode = true;
    int32_t result = 0;
    if (Open()) {
        HistoryLogger logger;
        // The thread ends by itself after the test cycles, so joining it is the wait for the
        // result.
        if (join_poll_thread(check_wait())) {
            result = m_check_result;
            restore_and_close(logger);
        } else {
            logger.WriteError("The loop test of " + port_name() + " got no answer in time");
            Close();
        }
    }
    m_test_mode = false;
    for (int i = 0; i < kLoopsPerPort; ++i)
        m_settings.SetEnabled(i, enabled[size_t(i)]);
    return result;
}

void LoopGroupCore::evaluate(PollContext& context, int loop, bool closed)
{
    if (!m_settings.GetEnabled(loop))
        return;
    const bool is_switch = m_settings.GetOnOffSwitch(loop) != 0;
    // A normally closed loop trips when it reads open, any other when it reads closed.
    const bool tripped = m_settings.GetNormallyClosed(loop) ? !closed : closed;

    // Tests and checks start no timer and write no message. During a check, switches still go on
    // to evaluate_switch.
    if (m_test_mode || (m_check_mode && !is_switch)) {
        // A test keeps the latest reading, 1 for closed. A check keeps the first failure: normal,
        // tripped, normal gives 1, 0, 0.
        if ((m_test_mode && !m_check_mode) || is_switch)
            m_check_result = closed ? 1 : 0;
        else if (m_check_result == 1)
            m_check_result = tripped ? 0 : 1;
        if (tripped && context.store.GetAlarmState() == AlarmState::Check)
            context.logger.Write(loop_line("Check Bad loop detector %s", m_settings.GetName(loop)));
        return;
    }
    if (is_switch)
        evaluate_switch(context, loop, closed);
    else if (m_settings.GetEmergency(loop))
        evaluate_emergency(context, loop, tripped);
    else
        evaluate_normal(context, loop, tripped);
}

void LoopGroupCore::evaluate_switch(PollContext& context, int loop, bool closed)
{
    LoopState& state = m_loops[size_t(loop)];
    if (!state.reference_taken) {
        state.reference_taken = true;
        state.last = closed;
        state.pending.reset();
        return;
    }
    // Back at the counted position, a change seen once is forgotten: from closed, the readings
    // open, closed, open, open switch on the fourth.
    if (closed == state.last) {
        state.pending.reset();
        return;
    }
    // A change counts once it reads the same on two cycles in a row, so a
    // broken wire that reads open every second cycle switches nothing.
    if (state.pending != closed) {
        state.pending = closed;
        return;
    }
    state.pending.reset();
    state.last = closed;
    // The switch toggles: Off or Idle becomes Check, and each other state becomes Off with a
    // console window open or Idle without one.
    const AlarmState now = context.store.GetAlarmState();
    if (now == AlarmState::Off || now == AlarmState::Idle) {
        context.store.SetAlarmState(AlarmState::Check);
        context.store.SetAdministratorLoggedIn(0);
    } else {
        context.store.SetAlarmState(console_window_open() ? AlarmState::Off : AlarmState::Idle);
    }
}

// Needs no arming and no delay. emergency_ready makes it fire once per trip: the loop must read
// normal before it can fire again. During Alarm the flag is kept, so a loop still tripped when
// that state ends fires then.
void LoopGroupCore::evaluate_emergency(PollContext& context, int loop, bool tripped)
{
    LoopState& state = m_loops[size_t(loop)];
    if (!tripped) {
        state.emergency_ready = true;
        return;
    }
    if (!state.emergency_ready || context.store.GetAlarmState() == AlarmState::Alarm)
        return;
    state.emergency_ready = false;
    // Set without being tested: an emergency loop posts even after another loop did, and then
    // keeps the normal loops from posting until a reset.
    m_posted = 1;
    state.alarm_text = loop_line("Alarm loop detector %s", m_settings.GetName(loop));
    write_message(context, loop);
    post_message(context, loop);
    context.logger.Write(state.alarm_text);
    context.store.SetAlarmState(AlarmState::Alarm);
}

// The alarm state is read only where a step depends on it: the reads go
// through the settings store and cost more than the rest of a cycle.
void LoopGroupCore::evaluate_normal(PollContext& context, int loop, bool tripped)
{
    // The steps spread over many cycles: the timers set armed and enter_over when their delays
    // end. With a leave time of 30 seconds and an enter time of 20, a trip at 10 that is gone by
    // 30 does nothing, while one at 50 posts at about 70.
    LoopState& state = m_loops[size_t(loop)];

    // Armed by its leave delay once the system is On.
    if (!state.armed && !state.leave_started && context.store.GetAlarmState() == AlarmState::On) {
        const bool immediate = m_settings.GetNoLeaveTime(loop) != 0;
        state.leave_timer = std::make_unique<DelayTimer>();
        (void)state.leave_timer->Start(m_settings.GetLeaveTime(loop), immediate ? DelayStart::Immediate : DelayStart::CountDown,
            state.armed);
        state.leave_started = true;
        if (m_settings.GetLeaveSound(loop) && !immediate) {
            context.store.SetSoundSeconds(m_settings.GetLeaveTime(loop));
            context.store.SetSoundRequest(kSoundLeaveDelayStarted);
        }
    }

    // A loop that returns to normal does not stop its countdown; that takes a reset, a check or a
    // Close.
    if (tripped && !state.enter_over && state.armed && !state.enter_started) {
        if (state.leave_timer)
            state.leave_timer->Stop();
        const bool immediate = m_settings.GetNoEnterTime(loop) != 0;
        state.enter_timer = std::make_unique<DelayTimer>();
        (void)state.enter_timer->Start(m_settings.GetEnterTime(loop), immediate ? DelayStart::Immediate : DelayStart::CountDown,
            state.enter_over);
        state.enter_started = true;
        // The message is built at the trip, so one posted after the delay still carries the time
        // of the trip.
        state.alarm_text = loop_line("Alarm loop detector %s", m_settings.GetName(loop));
        write_message(context, loop);
        if (m_settings.GetEnterSound(loop) && !immediate) {
            context.store.SetSoundSeconds(m_settings.GetEnterTime(loop));
            context.store.SetSoundRequest(kSoundEnterDelayStarted);
        }
    }

    if (!state.enter_over)
        return;
    if (!state.armed || m_posted) {
        // Its alarm will not be posted: the group posted already.
        drop_prepared(loop);
        return;
    }
    // Set before the state is looked at: if the system is no longer On, the message is dropped and
    // the normal loops still post nothing until a reset.
    m_posted = 1;
    if (state.enter_timer)
        state.enter_timer->Stop();
    if (context.store.GetAlarmState() == AlarmState::On) {
        post_message(context, loop);
        context.logger.Write(state.alarm_text);
    } else {
        drop_prepared(loop);
    }
}

void LoopGroupCore::write_message(PollContext& context, int loop)
{
    LoopState& state = m_loops[size_t(loop)];
    platform::trace_point("loop tripped");
    // post_message publishes these bytes and not the file, so a failed write below is logged
    // without losing the alarm.
    state.prepared = alarm_message_bytes(kAlarmMessagePrefix, platform::current_clock().now(), context.time_base,
        state.alarm_text, alarm_site_line());
    const std::string path = prepared_file(loop);
    auto folder = platform::create_folders(m_root, platform::kPostBoxMessagesFolder);
    if (path.empty() || !folder) {
        context.logger.WriteError("Cannot write the loop's alarm message: no message folder");
        return;
    }
    platform::SharedFileOptions options;
    options.write_through = platform::WriteThrough::Yes;
    auto file = platform::SharedFile::open(path, platform::FileAccess::Write, platform::FileShare::None,
        platform::FileDisposition::CreateAlways, options);
    platform::Status written = file ? file->write(*state.prepared) : platform::Status(file.error());
    if (!written)
        context.logger.WriteError("Cannot write the loop's alarm message " + path + ": " + written.error().message);
}

void LoopGroupCore::post_message(PollContext& context, int loop)
{
    LoopState& state = m_loops[size_t(loop)];
    if (!state.prepared || m_root.empty())
        return;
    // Each folder gets its own copy, and a failure in one does not keep the other from being
    // tried.
    for (const char* folder : { platform::kPostBoxFolder, platform::kPostBoxMessagesFolder }) {
        auto target = platform::create_folders(m_root, folder);
        auto posted = target ? publish_message_file(*target, *state.prepared) : platform::Result<std::string>(target.error());
        if (!posted)
            context.logger.WriteError("Cannot post the loop's alarm message: " + posted.error().message);
    }
    platform::trace_point("alarm message posted");
    // Dropped even when a post failed, so the message is not tried again.
    drop_prepared(loop);
    context.store.SignalStateChange();
}

void LoopGroupCore::drop_prepared(int loop)
{
    LoopState& state = m_loops[size_t(loop)];
    const std::string path = prepared_file(loop);
    // The result is ignored: a file that is already gone makes unlink fail, so dropping twice does
    // no harm.
    if (!path.empty())
        ::unlink(path.c_str());
    state.prepared.reset();
}

} // namespace kov
