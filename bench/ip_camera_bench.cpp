// One IP camera's engine against a local HTTP camera that runs in a process
// of its own (so that its work is not counted): the whole way of a picture
// (receive, cut, decode, detect, publish) with every picture wanted, beside
// decoding alone on the same 800 x 600 picture; and the share of one CPU a
// camera takes at 5 frames per second from a 25 pictures per second stream,
// the pictures it does not want included.
//   build/bench/kovra_bench --benchmark_filter=IpCamera
#include "camera/ip_camera.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "platform/jpeg_codec.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/machine_fixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <thread>

using namespace kov;

namespace {

constexpr char kPicture[] = "testsrc2_800x600.jpg";
constexpr int kCamera = 5;

kov::testing::TestMachine& camera_bench_machine()
{
    static auto* machine = new kov::testing::TestMachine();
    return *machine;
}

std::vector<uint8_t> picture_bytes()
{
    std::ifstream in(std::string(KOVRA_TEST_PICTURE_DIR) + "/" + kPicture, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

double process_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The kernel's share of the process's CPU time: receiving, waking up and
// sleeping, which decoding alone does not pay.
double process_kernel_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

void fill_record(CameraSettings& settings, uint16_t port, int32_t frames_per_second)
{
    settings.SetNumber(kCamera);
    settings.SetName("Bench");
    settings.SetEnabled(1);
    settings.SetIsIpCamera(1);
    settings.SetHostName(kov::testing::CameraStandIn::host());
    settings.SetUrlPath("/video.cgi");
    settings.SetPort(port);
    settings.SetFramesPerSecond(frames_per_second);
    settings.SetMatrixSize(32);
    settings.SetSensitivity(4);
    settings.SetTimeInPicture(0);
    settings.SetRotate180(0);
    settings.SetSurveillanceMode(0);
    settings.SetNoLeaveDelay(1);
    settings.SetNoEnterDelay(1);
}

// Runs one camera with detection on (the same picture again and again: no
// motion, nothing stored) for the given time and reports its rates.
void run_camera(benchmark::State& state, int stream_interval_ms, int32_t frames_per_second, std::chrono::seconds run_time)
{
    camera_bench_machine();
    SettingsStore store;
    store.SetSoundRequest(kSoundNone);
    store.SetAlarmState(AlarmState::On);
    std::vector<uint8_t> picture = picture_bytes();
    if (picture.empty()) {
        state.SkipWithError("missing picture");
        return;
    }
    kov::testing::CameraStandInOptions options;
    options.answer = kov::testing::CameraStandInOptions::Answer::Stream;
    options.pictures = { picture };
    options.stream_interval_ms = stream_interval_ms;
    kov::testing::CameraStandInProcess camera(options);
    if (camera.port() == 0) {
        state.SkipWithError("the camera process did not start");
        return;
    }

    CameraSettings record;
    fill_record(record, camera.port(), frames_per_second);
    IpCamera::Counts counts;
    double cpu = 0, kernel = 0, wall = 0;
    for (auto _ : state) {
        IpCamera engine(record);
        engine.SetDetect(true);
        // Measured from the first decoded frame on, so that connecting is
        // not counted.
        while (engine.counts().frames == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        IpCamera::Counts start = engine.counts();
        double cpu_start = process_cpu_seconds();
        double kernel_start = process_kernel_seconds();
        auto wall_start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(run_time);
        counts = engine.counts();
        cpu = process_cpu_seconds() - cpu_start;
        kernel = process_kernel_seconds() - kernel_start;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        counts.frames -= start.frames;
        counts.pictures -= start.pictures;
        engine.SetDetect(false);
    }
    state.counters["pictures_per_s"] = double(counts.pictures) / wall;
    state.counters["frames_per_s"] = double(counts.frames) / wall;
    state.counters["cpu_ms_per_frame"] = counts.frames ? cpu * 1000 / double(counts.frames) : 0;
    state.counters["kernel_ms_per_frame"] = counts.frames ? kernel * 1000 / double(counts.frames) : 0;
    state.counters["cpu_ms_per_picture"] = counts.pictures ? cpu * 1000 / double(counts.pictures) : 0;
    state.counters["cpu_share_percent"] = cpu * 100 / wall;
}

// (a) The ticker at its shortest tick (1 ms). range(0): the camera's pause
// between pictures in ms; 0 sends as fast as it is read (pictures then come
// in bursts, and those within one tick pass undecoded), 2 lets each picture
// come alone, so that the ticker wants every one.
void IpCameraEveryPictureWanted(benchmark::State& state)
{
    run_camera(state, int(state.range(0)), 1000, std::chrono::seconds(3));
}
BENCHMARK(IpCameraEveryPictureWanted)->Arg(0)->Arg(2)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// (a) again with the ticker near the pictures' own rate (a tick every 2 ms,
// a picture every 2 ms and its sending), as a camera's ticker runs at the
// camera's frame rate: about one tick per picture instead of the 1 ms
// floor's two or three, whose wake-ups the process pays as well.
void IpCameraEveryPictureAtItsRate(benchmark::State& state)
{
    run_camera(state, 2, 500, std::chrono::seconds(3));
}
BENCHMARK(IpCameraEveryPictureAtItsRate)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Decoding alone, the same picture, with the decoder given.
template<typename Decode>
void decode_only(benchmark::State& state, Decode decode)
{
    std::vector<uint8_t> bytes = picture_bytes();
    platform::JpegPicture picture;
    for (auto _ : state) {
        if (!decode(bytes, picture)) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(picture.frame.pixels.data());
        benchmark::DoNotOptimize(picture.grey.pixels.data());
    }
    state.counters["pictures_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// (a) beside it: decoding alone, the same picture.
void IpCameraDecodeOnly(benchmark::State& state)
{
    decode_only(state, [](const auto& bytes, auto& picture) { return bool(platform::decode_jpeg(bytes, picture)); });
}
BENCHMARK(IpCameraDecodeOnly)->Repetitions(3)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

// (a) beside it: the grey decode a frame nobody watches takes.
void IpCameraGreyDecodeOnly(benchmark::State& state)
{
    decode_only(state, [](const auto& bytes, auto& picture) { return bool(platform::decode_jpeg_grey(bytes, picture)); });
}
BENCHMARK(IpCameraGreyDecodeOnly)->Repetitions(3)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

// (b) 5 frames per second out of 25 pictures per second.
void IpCameraFiveOfTwentyFive(benchmark::State& state) { run_camera(state, 40, 5, std::chrono::seconds(5)); }
BENCHMARK(IpCameraFiveOfTwentyFive)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
