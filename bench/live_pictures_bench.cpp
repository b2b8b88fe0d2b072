// The web server's live pictures, per frame: the JPEG of a camera's frame at
// the live quality (640 x 480 and 800 x 600), and the GIF (scale, quantize,
// diffuse, write) and WBMP (scale, dither, write) of a 640 x 480 frame, on the
// test-pattern pictures (ffmpeg's testsrc2 at quality 75); five repetitions,
// whose median is the time per frame.
#include "platform/jpeg_codec.h"
#include "web/live_pictures.h"
#include "web/phone_pictures.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using kov::platform::Frame;

const char* const kLivePictures[] = { "testsrc2_640x480.jpg", "testsrc2_800x600.jpg" };

Frame live_frame(benchmark::State& state, const std::string& name)
{
    std::ifstream in(std::string(KOVRA_TEST_PICTURE_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    auto picture = kov::platform::decode_jpeg(bytes);
    if (!picture) {
        state.SkipWithError(("missing or broken picture " + name).c_str());
        return Frame::black(640, 480);
    }
    state.SetLabel(name.substr(9, name.size() - 13));
    return picture->frame;
}

void BM_WebServerLiveJpeg(benchmark::State& state)
{
    const Frame frame = live_frame(state, kLivePictures[state.range(0)]);
    size_t size = 0;
    for (auto _ : state) {
        auto jpeg = kov::platform::encode_jpeg(frame, kov::web::kLiveJpegQuality);
        size = jpeg ? jpeg->size() : 0;
        benchmark::DoNotOptimize(size);
    }
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_WebServerLiveJpeg)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);

void BM_WebServerLivePhonePicture(benchmark::State& state)
{
    const Frame frame = live_frame(state, kLivePictures[0]);
    auto kind = state.range(0) == 0 ? kov::web::PhonePicture::Gif : kov::web::PhonePicture::Wbmp;
    for (auto _ : state) {
        auto picture = kov::web::make_phone_picture(frame, kind);
        benchmark::DoNotOptimize(picture);
    }
    state.SetLabel(state.range(0) == 0 ? "gif 640x480" : "wbmp 640x480");
}
BENCHMARK(BM_WebServerLivePhonePicture)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);

} // namespace
