// The way of a camera frame: JPEG decoding into the frame layout, motion
// detection, publication into the live frame buffers, and the three together,
// per frame, on test-pattern pictures (ffmpeg's testsrc2 at quality 75, 2x2
// colour subsampling) of 800 x 600 and 640 x 480. Decoding is the floor of
// this work; the whole way should cost little more.
//   build/bench/kovra_bench --benchmark_filter=Frame
#include "camera/live_frame_buffers.h"
#include "camera/motion_detector.h"
#include "platform/jpeg_codec.h"
#include "platform/named_event.h"
#include "tests/support/machine_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace kov;
using namespace kov::platform;

namespace {

constexpr const char* kPictures[] = { "testsrc2_800x600.jpg", "testsrc2_640x480.jpg" };
constexpr int kRepetitions = 9;

kov::testing::TestMachine& bench_machine()
{
    static auto* machine = new kov::testing::TestMachine();
    return *machine;
}

std::vector<uint8_t> picture_bytes(benchmark::State& state)
{
    std::string name = kPictures[state.range(0)];
    std::ifstream in(std::string(KOVRA_TEST_PICTURE_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.empty())
        state.SkipWithError(("missing picture " + name).c_str());
    state.SetLabel(name.substr(9, name.size() - 13));
    return bytes;
}

Frame decoded_frame(benchmark::State& state)
{
    auto bytes = picture_bytes(state);
    auto picture = decode_jpeg(bytes);
    if (!picture) {
        state.SkipWithError("the picture does not decode");
        return {};
    }
    return picture->frame;
}

MotionSettings grid(int64_t matrix_size)
{
    MotionSettings settings;
    settings.MatrixSize = int32_t(matrix_size);
    return settings;
}

// Holds both events of a camera, as a preview window and the web server do
// while they wait.
struct WaitingReader {
    explicit WaitingReader(int camera)
        : preview(NamedEvent::open(preview_window_event_name(camera), OpenMode::OpenOrCreate))
        , live(NamedEvent::open(live_window_event_name(camera), OpenMode::OpenOrCreate))
    {
    }
    Result<NamedEvent> preview;
    Result<NamedEvent> live;
};

void FrameDecode(benchmark::State& state)
{
    auto bytes = picture_bytes(state);
    JpegPicture picture;
    for (auto _ : state) {
        if (!decode_jpeg(bytes, picture)) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(picture.frame.pixels.data());
    }
}
BENCHMARK(FrameDecode)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->ReportAggregatesOnly()->UseRealTime();

void FrameDetect(benchmark::State& state)
{
    Frame frame = decoded_frame(state);
    MotionSettings settings = grid(state.range(1));
    MotionDetector detector;
    for (auto _ : state)
        benchmark::DoNotOptimize(detector.Detect(settings, frame));
}
BENCHMARK(FrameDetect)->ArgsProduct({ { 0, 1 }, { 32, 64 } })->Repetitions(kRepetitions)->ReportAggregatesOnly()->UseRealTime();

// range(1): 0 with nobody waiting (the events are made and dropped for every
// frame), 1 with a reader holding both events.
void FramePublish(benchmark::State& state)
{
    bench_machine();
    Frame frame = decoded_frame(state);
    std::unique_ptr<WaitingReader> reader;
    if (state.range(1) == 1)
        reader = std::make_unique<WaitingReader>(1);
    LiveFramePublisher publisher(1);
    for (auto _ : state) {
        if (!publisher.PublishFrame(frame)) {
            state.SkipWithError("publishing failed");
            break;
        }
    }
}
BENCHMARK(FramePublish)->ArgsProduct({ { 0, 1 }, { 0, 1 } })->Repetitions(kRepetitions)->ReportAggregatesOnly()->UseRealTime();

// What a camera engine does with each picture it takes: decode, detect on a
// 32 x 32 grid, publish with nobody waiting.
void FrameWholePath(benchmark::State& state)
{
    bench_machine();
    auto bytes = picture_bytes(state);
    JpegPicture picture;
    MotionSettings settings = grid(32);
    MotionDetector detector;
    LiveFramePublisher publisher(2);
    for (auto _ : state) {
        if (!decode_jpeg(bytes, picture) || !publisher.PublishFrame(picture.frame)) {
            state.SkipWithError("the frame's way failed");
            break;
        }
        benchmark::DoNotOptimize(detector.Detect(settings, picture.frame));
    }
}
BENCHMARK(FrameWholePath)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->ReportAggregatesOnly()->UseRealTime();

// The goal as one figure: iterations take turns at decoding alone and at the
// whole way, with the same memory, so that a busy machine slows both alike.
// Reports the medians of decoding alone ("decode_us") and of the whole way
// ("whole_us") with their ratio ("whole/decode"), and what detection and
// publication take within the whole way ("detect_us", "publish_us").
void FrameWholePathOverDecode(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    auto micros = [](Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); };
    bench_machine();
    auto bytes = picture_bytes(state);
    JpegPicture picture;
    MotionSettings settings = grid(32);
    MotionDetector detector;
    LiveFramePublisher publisher(3);
    std::vector<double> decoding, whole, detecting, publishing;
    bool whole_turn = false;
    for (auto _ : state) {
        auto started = Clock::now();
        bool done = bool(decode_jpeg(bytes, picture));
        if (whole_turn) {
            auto decoded = Clock::now();
            benchmark::DoNotOptimize(detector.Detect(settings, picture.frame));
            auto detected = Clock::now();
            done = done && publisher.PublishFrame(picture.frame);
            auto published = Clock::now();
            whole.push_back(micros(published - started));
            detecting.push_back(micros(detected - decoded));
            publishing.push_back(micros(published - detected));
        } else {
            decoding.push_back(micros(Clock::now() - started));
        }
        if (!done) {
            state.SkipWithError("the frame's way failed");
            return;
        }
        whole_turn = !whole_turn;
    }
    auto median = [](std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    if (decoding.empty() || whole.empty())
        return;
    double decode_us = median(decoding), whole_us = median(whole);
    state.counters["decode_us"] = decode_us;
    state.counters["whole_us"] = whole_us;
    state.counters["whole/decode"] = whole_us / decode_us;
    state.counters["detect_us"] = median(detecting);
    state.counters["publish_us"] = median(publishing);
}
BENCHMARK(FrameWholePathOverDecode)->Arg(0)->Arg(1)->UseRealTime();

} // namespace
