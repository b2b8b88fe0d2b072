// The camera alarm end to end, timed: the real engine program on a test
// machine watches an IP camera on this process's HTTP camera, 640 x 480 at
// 25 pictures a second, 5 frames a second wanted, no leave or enter delay.
//
// AlarmLatency: from the first moving picture on the wire to state Alarm, 20
// alarms (disarmed and armed again between them), split by the trace marks
// the engine writes into the stages
//   wire -> picture cut out -> decoded and detected (the ticker's wait
//   included) -> message posted -> state Alarm.
// Median and worst of each stage are counters in milliseconds; the time is
// the median total.
//
// EngineCpu/N: the engine program's CPU time per second of real time with N
// cameras On and nothing moving.
//
// CpuPerFrame/cameras/width/moving: the engine program's CPU time (user and
// system, from /proc) per decoded frame over a window (30 s, or
// KOVRA_BENCH_WINDOW_S), 1, 4 or 8 cameras at 15 frames a second, each on
// an HTTP camera of its own sending 15 pictures a second, 640 x 480 or
// 800 x 600, a still scene or a moving one (two pictures in turn) whose
// every frame is stored. Where Motion is installed
// (scripts/install-bench-deps.sh), Motion runs on streams of the same
// pictures in the same window, storing a picture per frame it finds moving,
// and its CPU per frame and the ratio are counters too. engine_stored and
// motion_stored count the pictures each stored within the window: they show
// whether both did the same work. The machine's load average is reported
// with them: only the ratio means much on a shared machine.
//
// Runs as root (the camera module serves the system account only), in a
// release build:
//   build/bench/kovra_bench --benchmark_filter=CameraAlarm
#include "engine/engine_events.h"
#include "engine/engine_service.h"
#include "foundation/settings_store.h"
#include "platform/named_event.h"
#include "platform/proc_stat.h"
#include "platform/trace_points.h"
#include "tests/support/camera_records.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace kov;
using namespace kov::testing;

namespace {

constexpr int kAlarms = 20;
constexpr char kCutMark[] = "camera picture cut";
constexpr char kDetectedMark[] = "camera motion detected";
constexpr char kPostedMark[] = "alarm message posted";
constexpr char kAlarmMark[] = "state alarm";

CameraStandInOptions still_scene() { return camera_stream({ "still_640x480.jpg" }); }
CameraStandInOptions moving_scene() { return camera_stream({ "moving_a_640x480.jpg", "moving_b_640x480.jpg" }); }

bool soon(const std::function<bool()>& done)
{
    return eventually(done, std::chrono::seconds(60), std::chrono::milliseconds(2));
}

// CPU time (user + system) of a process and all its threads, in seconds.
double cpu_seconds_of(pid_t pid)
{
    auto stat = platform::read_proc_stat(pid);
    return stat.ok() ? platform::cpu_seconds(*stat) : 0;
}

// Whether the rig's cameras watch one HTTP camera or one each. A stand-in
// hands its stream's pictures out in turn across its connections, so cameras
// sharing a stream of two alternating pictures would each see one picture
// again and again (no motion) whenever their count is even.
enum class Streams { Shared, OnePerCamera };

// A test machine whose engine program runs with `cameras` IP cameras on HTTP
// cameras of this process, and the events the console and the tray would hold.
class AlarmRig {
public:
    using RecordWriter = std::function<void(int number, uint16_t port)>;
    explicit AlarmRig(int cameras, CameraStandInOptions scene = still_scene(), RecordWriter write_record = {},
        Streams streams = Streams::Shared)
    {
        const int stand_ins = streams == Streams::Shared ? 1 : cameras;
        for (int number = 0; number < stand_ins; ++number)
            m_cameras.push_back(std::make_unique<CameraStandIn>(scene));
        m_trace = m_machine.state_dir() + "/trace_points";
        m_machine.write_profile("trace_points = " + m_trace + "\n");
        // The siren would hold each alarm for its alarm time; the alarm's
        // messages stay in the PostBox, with no connection worker to wait for.
        m_machine.unregister_modules({ "kovsound", "kovcom" });
        for (int number = 0; number < cameras; ++number) {
            const uint16_t port = m_cameras[size_t(number % stand_ins)]->port();
            if (write_record)
                write_record(number, port);
            else
                write_alarming_ip_camera(number, "Camera " + std::to_string(number), port);
        }
        for (const char* name : { kToAdminEvent, "KOVRAToTrayEventGood", "KOVRAToTrayEventAlarm", "KOVRAToTrayEventFalse" }) {
            auto event = platform::NamedEvent::open(event_name(name), platform::OpenMode::OpenOrCreate);
            if (event.ok())
                m_events.emplace(name, std::move(*event));
        }
        m_engine = start_plain_service(m_machine.bin_dir() + "/" + kEngineServiceName);
        m_ready = m_engine.started() && soon([&] { return history().find("State IDLE") != std::string::npos; });
    }

    ~AlarmRig()
    {
        if (m_engine.started()) {
            m_engine.kill(SIGTERM);
            m_engine.wait();
        }
    }

    bool ready() const { return m_ready; }
    pid_t engine_pid() const { return m_engine.pid(); }
    CameraStandIn& camera() { return *m_cameras.front(); }
    const std::string& trace_file() const { return m_trace; }

    AlarmState state() { return m_store.GetAlarmState(); }
    void set_state(AlarmState state) { m_store.SetAlarmState(state); }
    bool reaches(AlarmState wanted) { return soon([&] { return state() == wanted; }); }

    std::string history() { return read_file(m_machine.install_root() + "/Data/History.log"); }
    size_t history_count(const std::string& line) { return count_of(history(), line); }
    std::string state_dir() const { return m_machine.state_dir(); }
    std::string install_root() const { return m_machine.install_root(); }

private:
    TestMachine m_machine;
    std::vector<std::unique_ptr<CameraStandIn>> m_cameras;
    std::string m_trace;
    SettingsStore m_store;
    ChildProcess m_engine;
    std::map<std::string, platform::NamedEvent> m_events;
    bool m_ready { false };
};

// One alarm's marks, in nanoseconds of the trace clock.
struct AlarmTimes {
    uint64_t wire, cut, detected, posted, alarm;
};

// The first mark of `name` at or after `from`, if any.
std::optional<uint64_t> first_mark(const std::vector<platform::TracePoint>& points, const char* name, uint64_t from)
{
    for (const auto& point : points) {
        if (point.ns >= from && point.name == name)
            return point.ns;
    }
    return std::nullopt;
}

struct Spread {
    double median_ms, worst_ms;
};

Spread spread_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return { median, values.back() };
}

// Arms, lets the camera see still pictures, switches the scene to motion and
// waits for the alarm. Empty when a step does not happen.
// `run` shifts the moment of the motion against the frame ticker, which
// starts again with every arming: the runs sweep one tick (200 ms at 5 frames
// a second) in even steps instead of hitting the same phase each time.
std::optional<AlarmTimes> one_alarm(AlarmRig& rig, int run)
{
    rig.camera().set_options(still_scene());
    rig.set_state(AlarmState::Check);
    if (!rig.reaches(AlarmState::On))
        return std::nullopt;
    // The detector takes its reference from still pictures first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 200 * run / kAlarms));

    std::atomic<uint64_t> wire { 0 };
    CameraStandInOptions moving = moving_scene();
    moving.on_stream_picture = [&wire](size_t) {
        uint64_t unset = 0;
        wire.compare_exchange_strong(unset, platform::trace_clock_ns());
    };
    rig.camera().set_options(moving);
    const bool alarmed = rig.reaches(AlarmState::Alarm);

    // Disarmed with the still scene back, as the console's Off does.
    const size_t offs = rig.history_count("State OFF");
    rig.camera().set_options(still_scene());
    rig.set_state(AlarmState::Off);
    (void)soon([&] { return rig.history_count("State OFF") > offs; });
    if (!alarmed || wire.load() == 0)
        return std::nullopt;

    auto points = platform::read_trace_points(rig.trace_file());
    AlarmTimes times {};
    times.wire = wire.load();
    auto cut = first_mark(points, kCutMark, times.wire);
    auto detected = cut ? first_mark(points, kDetectedMark, *cut) : std::nullopt;
    auto posted = detected ? first_mark(points, kPostedMark, *detected) : std::nullopt;
    auto alarm = posted ? first_mark(points, kAlarmMark, *posted) : std::nullopt;
    if (!alarm)
        return std::nullopt;
    times.cut = *cut;
    times.detected = *detected;
    times.posted = *posted;
    times.alarm = *alarm;
    return times;
}

void CameraAlarmLatency(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("the camera module serves the system account only: run as root");
        return;
    }
    AlarmRig rig(1);
    if (!rig.ready()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    std::vector<AlarmTimes> alarms;
    for (auto _ : state) {
        alarms.clear();
        for (int run = 0; run < kAlarms; ++run) {
            auto times = one_alarm(rig, run);
            if (!times) {
                state.SkipWithError(("alarm " + std::to_string(run) + " did not happen:\n" + rig.history()).c_str());
                return;
            }
            alarms.push_back(*times);
        }
        std::vector<double> totals;
        for (const auto& times : alarms)
            totals.push_back(double(times.alarm - times.wire) / 1e6);
        state.SetIterationTime(spread_of(totals).median_ms / 1e3);
    }

    auto stage = [&](const char* name, auto from, auto to) {
        std::vector<double> values;
        for (const auto& times : alarms)
            values.push_back(double(times.*to - times.*from) / 1e6);
        Spread spread = spread_of(values);
        state.counters[std::string(name) + "_med_ms"] = spread.median_ms;
        state.counters[std::string(name) + "_max_ms"] = spread.worst_ms;
    };
    stage("1_cut", &AlarmTimes::wire, &AlarmTimes::cut);
    stage("2_detect", &AlarmTimes::cut, &AlarmTimes::detected);
    stage("3_post", &AlarmTimes::detected, &AlarmTimes::posted);
    stage("4_state", &AlarmTimes::posted, &AlarmTimes::alarm);
    stage("total", &AlarmTimes::wire, &AlarmTimes::alarm);
}
BENCHMARK(CameraAlarmLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Switches the rig's system On as the console does; false (and the benchmark
// skipped, saying why) when the engine did not start or the system stayed off.
bool switched_on(AlarmRig& rig, benchmark::State& state)
{
    if (!rig.ready()) {
        state.SkipWithError("the engine did not start");
        return false;
    }
    rig.set_state(AlarmState::Check);
    if (!rig.reaches(AlarmState::On)) {
        state.SkipWithError(("the system did not go On:\n" + rig.history()).c_str());
        return false;
    }
    return true;
}

void CameraAlarmEngineCpu(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("the camera module serves the system account only: run as root");
        return;
    }
    const int cameras = int(state.range(0));
    AlarmRig rig(cameras);
    if (!switched_on(rig, state))
        return;
    // Past the start: every camera connected and detecting.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    constexpr auto kWindow = std::chrono::seconds(10);
    double share = 0;
    for (auto _ : state) {
        double before = cpu_seconds_of(rig.engine_pid());
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        share = (cpu_seconds_of(rig.engine_pid()) - before) / elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["cpu_s_per_s"] = share;
    state.counters["cameras"] = cameras;
    if (rig.state() != AlarmState::On)
        state.SkipWithError("the system left On while nothing moved");
}
BENCHMARK(CameraAlarmEngineCpu)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kFramesPerSecond = 15;

std::chrono::seconds cpu_window()
{
    const char* text = std::getenv("KOVRA_BENCH_WINDOW_S");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

CameraStandInOptions scene_stream(int width, bool moving, std::shared_ptr<std::atomic<uint64_t>> sent)
{
    const std::string size = width == 800 ? "800x600" : "640x480";
    const std::string a = (moving ? "moving_a_" : "still_") + size + ".jpg";
    const std::string b = (moving ? "moving_b_" : "still_") + size + ".jpg";
    CameraStandInOptions options = camera_stream({ a.c_str(), b.c_str() });
    options.stream_interval_ms = 1000 / kFramesPerSecond;
    options.on_stream_picture = [sent](size_t) { sent->fetch_add(1); };
    return options;
}

void write_camera_at_the_frame_rate(int number, uint16_t port)
{
    write_alarming_ip_camera(number, "Camera " + std::to_string(number), port);
    CameraSettings settings;
    settings.SetNumber(number);
    settings.Load();
    settings.SetFramesPerSecond(kFramesPerSecond);
    settings.Save();
}

size_t marks_between(const std::vector<platform::TracePoint>& points, std::string_view prefix, uint64_t from, uint64_t to)
{
    return size_t(std::count_if(points.begin(), points.end(),
        [&](const auto& point) { return point.ns >= from && point.ns < to && point.name.starts_with(prefix); }));
}

size_t pictures_under(const std::string& folder)
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error); !error && it != std::filesystem::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file() && it->path().extension() == ".jpg")
            ++count;
    }
    return count;
}

double load_average()
{
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

// Motion on its own streams of the same pictures (one per camera, as the
// engine's): one camera file and picture folder per camera, every frame of a
// moving scene stored, no time stamp, no web control.
class MotionRig {
public:
    MotionRig(const std::string& folder, int cameras, int width, bool moving)
        : m_folder(folder)
        , m_sent(std::make_shared<std::atomic<uint64_t>>(0))
    {
        for (int number = 0; number < cameras; ++number)
            m_cameras.push_back(std::make_unique<CameraStandIn>(scene_stream(width, moving, m_sent)));
        std::filesystem::create_directories(m_folder);
        const int height = width == 800 ? 600 : 480;
        std::ofstream main(m_folder + "/motion.conf");
        main << "daemon off\nsetup_mode off\nlog_level 4\nlog_file " << m_folder << "/motion.log\n"
             << "webcontrol_port 0\nstream_port 0\npicture_output on\nmovie_output off\n"
             << "text_left \"\"\ntext_right \"\"\ntext_changes off\n"
             // A moving scene is stored frame by frame, as the engine stores
             // it: Motion's own threshold would let it skip most frames.
             << (moving ? "emulate_motion on\n" : "");
        for (int number = 0; number < cameras; ++number) {
            const std::string file = m_folder + "/camera" + std::to_string(number) + ".conf";
            std::ofstream camera(file);
            camera << "camera_id " << number + 1 << "\nnetcam_url http://127.0.0.1:" << m_cameras[size_t(number)]->port() << "/video.cgi\n"
                   << "width " << width << "\nheight " << height << "\nframerate " << kFramesPerSecond << "\n"
                   // Its picture names are unique per camera only.
                   << "target_dir " << m_folder << "/pictures/" << number << "\n";
            main << "camera " << file << "\n";
        }
        main.close();
        m_motion = ChildProcess::start("/usr/bin/motion", { "-n", "-c", m_folder + "/motion.conf" });
    }
    ~MotionRig()
    {
        if (m_motion.started()) {
            m_motion.kill(SIGTERM);
            m_motion.wait();
        }
    }
    bool started() const { return m_motion.started(); }
    pid_t pid() const { return m_motion.pid(); }
    uint64_t pictures_sent() const { return m_sent->load(); }

private:
    std::string m_folder;
    std::shared_ptr<std::atomic<uint64_t>> m_sent;
    std::vector<std::unique_ptr<CameraStandIn>> m_cameras;
    ChildProcess m_motion;
};

void CameraCpuPerFrame(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("the camera module serves the system account only: run as root");
        return;
    }
    const int cameras = int(state.range(0));
    const int width = int(state.range(1));
    const bool moving = state.range(2) != 0;
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    AlarmRig rig(cameras, scene_stream(width, moving, sent), write_camera_at_the_frame_rate, Streams::OnePerCamera);
    if (!switched_on(rig, state))
        return;
    std::unique_ptr<MotionRig> motion;
    if (::access("/usr/bin/motion", X_OK) == 0)
        motion = std::make_unique<MotionRig>(rig.state_dir() + "/motion", cameras, width, moving);
    // Past the start: every camera connected, the first alarm posted, and
    // Motion past its own start (its stream probing costs a second of CPU).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (motion)
        (void)soon([&] { return motion->pictures_sent() >= uint64_t(cameras) * kFramesPerSecond * 5; });

    const auto window = cpu_window();
    double engine_cpu = 0, motion_cpu = 0, elapsed = 0;
    size_t decoded = 0, grey = 0;
    uint64_t motion_pictures = 0, engine_pictures = 0;
    size_t engine_stored = 0, motion_stored = 0;
    const std::string engine_folder = rig.install_root() + "/Alarm";
    const std::string motion_folder = rig.state_dir() + "/motion/pictures";
    for (auto _ : state) {
        const size_t engine_stored_before = pictures_under(engine_folder);
        const size_t motion_stored_before = motion ? pictures_under(motion_folder) : 0;
        const double engine_before = cpu_seconds_of(rig.engine_pid());
        const double motion_before = motion ? cpu_seconds_of(motion->pid()) : 0;
        const uint64_t sent_before = sent->load();
        const uint64_t motion_sent_before = motion ? motion->pictures_sent() : 0;
        const uint64_t from = platform::trace_clock_ns();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t to = platform::trace_clock_ns();
        engine_cpu = cpu_seconds_of(rig.engine_pid()) - engine_before;
        motion_cpu = motion ? cpu_seconds_of(motion->pid()) - motion_before : 0;
        engine_pictures = sent->load() - sent_before;
        motion_pictures = motion ? motion->pictures_sent() - motion_sent_before : 0;
        auto points = platform::read_trace_points(rig.trace_file());
        decoded = marks_between(points, "camera frame decoded", from, to);
        grey = marks_between(points, "camera frame decoded grey", from, to);
        engine_stored = pictures_under(engine_folder) - engine_stored_before;
        motion_stored = motion ? pictures_under(motion_folder) - motion_stored_before : 0;
        state.SetIterationTime(elapsed);
    }
    const double wanted = double(cameras) * kFramesPerSecond * elapsed;
    const double engine_ms = decoded ? engine_cpu * 1000 / double(decoded) : 0;
    state.counters["engine_ms_per_frame"] = engine_ms;
    state.counters["decoded_percent"] = 100.0 * double(decoded) / wanted;
    state.counters["grey_percent"] = decoded ? 100.0 * double(grey) / double(decoded) : 0;
    state.counters["sent_per_s"] = double(engine_pictures) / elapsed;
    state.counters["load_1min"] = load_average();
    state.counters["engine_stored"] = double(engine_stored);
    if (motion && motion->started() && motion_pictures > 0) {
        state.counters["motion_stored"] = double(motion_stored);
        // Motion takes every picture its stream sends.
        const double motion_ms = motion_cpu * 1000 / double(motion_pictures);
        state.counters["motion_ms_per_frame"] = motion_ms;
        state.counters["ratio_engine_to_motion"] = motion_ms > 0 ? engine_ms / motion_ms : 0;
    }
}
BENCHMARK(CameraCpuPerFrame)
    ->ArgsProduct({ { 1, 4, 8 }, { 640, 800 }, { 0, 1 } })
    ->ArgNames({ "cameras", "width", "moving" })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
