// The loop detector, timed, on a test machine with a scripted serial port.
//
// LoopTripLatency/emergency and /normal: from the scripted input change (the
// loop opens) to the message in "PostBox", 20 trips (time scale 1), split by
// the trace marks "loop tripped" and "alarm message posted". The emergency
// loop sets state Alarm itself: that stage is measured too. (For a detector
// loop, state Alarm is the engine's step after the post; CameraAlarmLatency
// measures that step.) Median and worst of each stage are counters in
// milliseconds; the time is the median total.
//
// LoopPollCpu/armed and /disarmed: the process's CPU time per poll cycle of
// a group with four enabled detector loops, armed in state On (no alarm-state
// read per cycle) or waiting in state Off (one read per loop and cycle), and
// the CPU time of one alarm-state read of the settings store.
//
// Runs as root, in a release build:
//   build/bench/kovra_bench --benchmark_filter=Loop
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "loops/loop_group.h"
#include "loops/loop_settings.h"
#include "platform/file_names.h"
#include "platform/trace_points.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace kov;
using namespace kov::testing;

namespace {

constexpr int kTrips = 20;
constexpr char kPort[] = "/dev/ttyS0";

double process_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Spread {
    double median_ms;
    double worst_ms;
};

Spread spread_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return { values[values.size() / 2], values.back() };
}

// A test machine with one scripted port and a group's record on it.
class LoopRig {
public:
    LoopRig()
    {
        m_script = m_machine.root() + "/serial-script";
        m_record = m_machine.root() + "/serial-record";
        m_trace = m_machine.state_dir() + "/trace_points";
        wire("dtr");
        m_machine.write_profile("serial_backend = scripted\nserial_script = " + m_script + "\nserial_record = " + m_record
            + "\ntrace_points = " + m_trace + "\n");
    }

    void wire(const char* inputs)
    {
        const std::string next = m_script + ".new";
        std::ofstream(next, std::ios::trunc) << kPort << " " << inputs << " " << inputs << " " << inputs << " " << inputs << "\n";
        ::chmod(next.c_str(), 0644);
        std::filesystem::rename(next, m_script);
    }

    size_t cycles() { return count_of(read_file(m_record), "set "); }
    bool cycles_pass(size_t count)
    {
        const size_t start = cycles();
        return eventually([&] { return cycles() >= start + count; }, std::chrono::seconds(60), std::chrono::milliseconds(2));
    }
    size_t posted()
    {
        size_t count = 0;
        std::error_code error;
        for (const auto& entry :
            std::filesystem::directory_iterator(m_machine.install_root() + "/" + platform::kPostBoxFolder, error))
            count += entry.path().extension() == ".msg";
        return count;
    }
    const std::string& trace_file() const { return m_trace; }
    SettingsStore& store() { return m_store; }

private:
    TestMachine m_machine;
    std::string m_script;
    std::string m_record;
    std::string m_trace;
    SettingsStore m_store;
};

// One machine for the whole run: a process reads its profile (the trace file,
// the time scale) once.
LoopRig& rig_of_process()
{
    static LoopRig rig;
    return rig;
}

std::optional<uint64_t> first_mark(const std::vector<platform::TracePoint>& points, const char* name, uint64_t after)
{
    for (const auto& point : points) {
        if (point.name == name && point.ns >= after)
            return point.ns;
    }
    return std::nullopt;
}

void LoopTripLatency(benchmark::State& state, bool emergency)
{
    LoopRig& rig = rig_of_process();
    {
        LoopSettings settings;
        for (int loop = 1; loop < kLoopsPerPort; ++loop)
            settings.SetEnabled(loop, 0);
        settings.SetEnabled(0, 1);
        settings.SetEmergency(0, emergency ? 1 : 0);
        settings.SetNoLeaveTime(0, 1);
        settings.SetNoEnterTime(0, 1);
        settings.Save();
    }
    rig.store().SetAlarmState(emergency ? AlarmState::Idle : AlarmState::On);
    auto group = LoopGroup::create(1);
    if (!group->Open()) {
        state.SkipWithError("the scripted port did not open");
        return;
    }
    group->Reset();
    struct Trip {
        uint64_t changed, tripped, posted, alarm;
    };
    std::vector<Trip> trips;
    rig.wire("dtr");
    for (auto _ : state) {
        for (int trip = 0; trip < kTrips; ++trip) {
            rig.wire("dtr");
            rig.store().SetAlarmState(emergency ? AlarmState::Idle : AlarmState::On);
            group->ResetGood();
            rig.cycles_pass(2);
            const size_t before = rig.posted();
            Trip times {};
            times.changed = platform::trace_clock_ns();
            rig.wire("rts");
            const bool posted = eventually([&] { return rig.posted() > before; }, std::chrono::seconds(30),
                std::chrono::milliseconds(1));
            if (emergency)
                (void)eventually([&] { return rig.store().GetAlarmState() == AlarmState::Alarm; }, std::chrono::seconds(30),
                    std::chrono::milliseconds(1));
            times.alarm = platform::trace_clock_ns();
            std::vector<platform::TracePoint> points;
            std::optional<uint64_t> tripped, message;
            // The mark follows the files.
            (void)eventually([&] {
                points = platform::read_trace_points(rig.trace_file());
                tripped = first_mark(points, "loop tripped", times.changed);
                message = tripped ? first_mark(points, "alarm message posted", *tripped) : std::nullopt;
                return message.has_value();
            }, std::chrono::seconds(30), std::chrono::milliseconds(1));
            if (!posted || !message) {
                state.SkipWithError(("trip " + std::to_string(trip) + " posted nothing").c_str());
                return;
            }
            times.tripped = *tripped;
            times.posted = *message;
            trips.push_back(times);
        }
        std::vector<double> totals;
        for (const auto& times : trips)
            totals.push_back(double(times.posted - times.changed) / 1e6);
        state.SetIterationTime(spread_of(totals).median_ms / 1e3);
    }
    auto stage = [&](const char* name, uint64_t Trip::*from, uint64_t Trip::*to) {
        std::vector<double> values;
        for (const auto& times : trips)
            values.push_back(double(times.*to - times.*from) / 1e6);
        Spread spread = spread_of(values);
        state.counters[std::string(name) + "_med_ms"] = spread.median_ms;
        state.counters[std::string(name) + "_max_ms"] = spread.worst_ms;
    };
    stage("1_read", &Trip::changed, &Trip::tripped);
    stage("2_post", &Trip::tripped, &Trip::posted);
    stage("to_message", &Trip::changed, &Trip::posted);
    if (emergency)
        stage("to_alarm_seen", &Trip::changed, &Trip::alarm);
    group->Close();
}
BENCHMARK_CAPTURE(LoopTripLatency, emergency, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoopTripLatency, normal, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void LoopPollCpu(benchmark::State& state, bool armed)
{
    constexpr auto kMeasured = std::chrono::seconds(10);
    LoopRig& rig = rig_of_process();
    {
        LoopSettings settings;
        for (int loop = 0; loop < kLoopsPerPort; ++loop) {
            settings.SetEnabled(loop, 1);
            settings.SetEmergency(loop, 0);
            settings.SetNoLeaveTime(loop, 1);
        }
        settings.Save();
    }
    rig.store().SetAlarmState(armed ? AlarmState::On : AlarmState::Off);
    auto group = LoopGroup::create(1);
    if (!group->Open()) {
        state.SkipWithError("the scripted port did not open");
        return;
    }
    group->Reset();
    rig.cycles_pass(4);
    for (auto _ : state) {
        // The benchmark only sleeps meanwhile, so the process's CPU time is the group's.
        const size_t first = rig.cycles();
        const double start = process_cpu_seconds();
        std::this_thread::sleep_for(kMeasured);
        const double used = process_cpu_seconds() - start;
        const size_t cycles = rig.cycles() - first;
        state.SetIterationTime(cycles ? used / double(cycles) : 0);
        state.counters["cycles"] = double(cycles);
    }
    group->Close();

    // One read of the alarm state, as an evaluation makes it.
    constexpr int kReads = 200;
    const double start = process_cpu_seconds();
    for (int read = 0; read < kReads; ++read)
        benchmark::DoNotOptimize(rig.store().GetAlarmState());
    state.counters["state_read_cpu_ms"] = (process_cpu_seconds() - start) * 1e3 / kReads;
    state.counters["state_reads_per_cycle"] = armed ? 0 : kLoopsPerPort;
}
BENCHMARK_CAPTURE(LoopPollCpu, armed, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LoopPollCpu, disarmed, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
