// A local capture camera's cost per frame beside an IP camera's, on the same
// picture (ffmpeg's testsrc2, 640 x 480 and 800 x 600): the capture path is
// libv4lconvert's conversion of the device's frame (YUYV, or MJPEG bytes) as
// the V4L2 back-end does it over the scripted driver, the copy into the frame
// layout with its row flip, detection on a 32 x 32 grid and publication; the
// IP path is decoding the JPEG picture and the same detection. Iterations
// take turns at the two paths, so that a busy machine slows both alike; the
// report gives the medians and their ratio ("capture/ip"), and conversion
// alone ("convert_us").
//   build/bench/kovra_bench --benchmark_filter=Capture
#include "camera/capture_camera.h"
#include "camera/live_frame_buffers.h"
#include "camera/motion_detector.h"
#include "platform/jpeg_codec.h"
#include "platform/video_capture.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/scripted_v4l2_device.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace kov;
using namespace kov::platform;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPictures[] = { "testsrc2_800x600.jpg", "testsrc2_640x480.jpg" };
constexpr const char* kFormats[] = { "YUYV", "MJPEG" };

double micros(Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

kov::testing::TestMachine& capture_bench_machine()
{
    static auto* machine = new kov::testing::TestMachine();
    return *machine;
}

// One frame's way through the capture path, measured on the streaming thread.
struct CaptureSample {
    double convert_us, copy_us, detect_us, publish_us;
};

void CaptureOverIpDecode(benchmark::State& state)
{
    capture_bench_machine();
    const std::string name = kPictures[state.range(0)];
    std::ifstream in(std::string(KOVRA_TEST_PICTURE_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    auto decoded = decode_jpeg(bytes);
    if (!decoded) {
        state.SkipWithError(("missing picture " + name).c_str());
        return;
    }
    state.SetLabel(name.substr(9, name.size() - 13) + " " + kFormats[state.range(1)]);

    // The picture as the device sees it: top-down.
    const Frame& source = decoded->frame;
    SyntheticPicture picture { { source.width, source.height }, {} };
    for (int y = source.height - 1; y >= 0; --y)
        picture.pixels.insert(picture.pixels.end(), source.row(y), source.row(y) + size_t(source.width) * 3);
    const uint32_t format = state.range(1) == 0 ? kov::testing::kFourccYuyv : kov::testing::kFourccMjpeg;
    kov::testing::ScriptedV4l2Device scripted(
        { .formats = { format }, .sizes = { picture.size }, .pictures = { picture }, .paced = false });
    V4l2CaptureBackend backend(scripted);
    std::unique_ptr<CaptureDevice> device;
    if (!backend.open({ "/dev/video0", "Scripted camera", "" }, device)) {
        state.SkipWithError("the scripted device does not open");
        return;
    }

    MotionSettings settings;
    settings.MatrixSize = 32;
    settings.Sensitivity = 4;
    MotionDetector capture_detector, ip_detector;
    LiveFramePublisher publisher(3);
    Frame frame;

    // The streaming thread converts a frame, then waits until the benchmark
    // asks for it, so that only one path runs at a time.
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false, stopping = false;
    std::optional<CaptureSample> sample;
    auto handler = [&](const CaptureFrame& delivered) {
        const double convert_us = micros(Clock::now() - scripted.last_dequeue());
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return wanted || stopping; });
        if (stopping)
            return;
        wanted = false;
        lock.unlock();
        auto started = Clock::now();
        copy_capture_frame(delivered, frame);
        auto copied = Clock::now();
        benchmark::DoNotOptimize(capture_detector.Detect(settings, frame));
        auto detected = Clock::now();
        (void)publisher.PublishFrame(frame);
        auto published = Clock::now();
        lock.lock();
        sample = CaptureSample { convert_us, micros(copied - started), micros(detected - copied), micros(published - detected) };
        changed.notify_all();
    };
    if (!device->start(handler)) {
        state.SkipWithError("the scripted device does not stream");
        return;
    }

    JpegPicture ip_picture;
    std::vector<double> capture, convert, copy, ip;
    bool capture_turn = false;
    for (auto _ : state) {
        if (capture_turn) {
            std::unique_lock lock(mutex);
            sample.reset();
            wanted = true;
            changed.notify_all();
            changed.wait(lock, [&] { return sample.has_value(); });
            capture.push_back(sample->convert_us + sample->copy_us + sample->detect_us + sample->publish_us);
            convert.push_back(sample->convert_us);
            copy.push_back(sample->copy_us);
        } else {
            auto started = Clock::now();
            bool done = bool(decode_jpeg(bytes, ip_picture));
            benchmark::DoNotOptimize(ip_detector.Detect(settings, ip_picture.frame));
            ip.push_back(micros(Clock::now() - started));
            if (!done) {
                state.SkipWithError("the picture does not decode");
                break;
            }
        }
        capture_turn = !capture_turn;
    }
    {
        std::lock_guard lock(mutex);
        stopping = true;
        changed.notify_all();
    }
    (void)device->stop();
    if (capture.empty() || ip.empty())
        return;
    const double capture_us = median(capture), ip_us = median(ip);
    state.counters["capture_us"] = capture_us;
    state.counters["convert_us"] = median(convert);
    state.counters["copy_us"] = median(copy);
    state.counters["ip_us"] = ip_us;
    state.counters["capture/ip"] = capture_us / ip_us;
}
BENCHMARK(CaptureOverIpDecode)->Args({ 1, 0 })->Args({ 1, 1 })->Args({ 0, 0 })->Args({ 0, 1 })->UseRealTime();

} // namespace
