// What hostile input costs the camera path. The decode of a plain 4096 x 2160
// progressive picture of 100 scans, under the limits of old (any number of
// scans, pictures up to 6400 x 4800, libjpeg's memory unbounded) and under
// today's defaults, which refuse it: the second must be the cost of refusing
// it. And the stream parser's throughput on back-to-back tiny pictures and on
// a long garbage run, fed in 4096-byte pieces as the fetcher receives them, at
// several sizes: the same MB/s at every size shows it linear.
//   build/bench/kovra_bench --benchmark_filter=Hostile
#include "camera/jpeg_stream_parser.h"
#include "platform/jpeg_codec.h"
#include "tests/support/hostile_jpeg.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace kov;
using namespace kov::platform;

namespace {

std::vector<uint8_t> test_picture(const std::string& name)
{
    std::ifstream in(std::string(KOVRA_TEST_PICTURE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void HostileDecodeOf100Scans(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = test_picture("scans100_4096x2160.jpg");
    if (bytes.empty()) {
        state.SkipWithError("missing scans100_4096x2160.jpg");
        return;
    }
    const bool before = state.range(0) == 0;
    const JpegDecodeLimits limits = before ? JpegDecodeLimits { .max_scans = 1000, .max_source_pixels = 6400ull * 4800, .max_memory = 0 }
                                           : JpegDecodeLimits {};
    state.SetLabel(before ? "before: decoded" : "now: refused");
    platform::JpegPicture picture;
    for (auto _ : state) {
        bool decoded = bool(decode_jpeg(bytes, picture, limits));
        if (decoded != before) {
            state.SkipWithError("the picture was not handled as expected");
            return;
        }
        benchmark::DoNotOptimize(picture.frame.pixels.data());
    }
}
BENCHMARK(HostileDecodeOf100Scans)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ArgName("now");

void HostileDecodeOfARepeatedScan(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = kov::testing::with_last_scan_repeated(test_picture("scans100_4096x2160.jpg"), 100);
    platform::JpegPicture picture;
    for (auto _ : state) {
        if (decode_jpeg(bytes, picture)) {
            state.SkipWithError("the picture was decoded");
            return;
        }
    }
}
BENCHMARK(HostileDecodeOfARepeatedScan)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> tiny_pictures(size_t size)
{
    const uint8_t tiny[] = { 0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i', 0xFF, 0xD9 };
    std::vector<uint8_t> stream;
    stream.reserve(size + sizeof tiny);
    while (stream.size() < size)
        stream.insert(stream.end(), std::begin(tiny), std::end(tiny));
    return stream;
}

std::vector<uint8_t> garbage(size_t size)
{
    std::vector<uint8_t> stream(size);
    uint32_t value = 7;
    for (uint8_t& byte : stream) {
        value = value * 1103515245 + 12345;
        byte = uint8_t(value >> 16);
        if (byte == 0xD8)
            byte = 0xD7; // never a picture start
    }
    return stream;
}

void feed_in_pieces(benchmark::State& state, const std::vector<uint8_t>& stream)
{
    const size_t kPiece = size_t(state.range(1)) << 10;
    size_t pictures = 0;
    for (auto _ : state) {
        JpegStreamParser parser;
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            size_t size = std::min(kPiece, stream.size() - at);
            pictures += parser.feed({ stream.data() + at, size }).pictures.size();
        }
    }
    benchmark::DoNotOptimize(pictures);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void HostileParserTinyPictures(benchmark::State& state) { feed_in_pieces(state, tiny_pictures(size_t(state.range(0)) << 10)); }
BENCHMARK(HostileParserTinyPictures)->ArgsProduct({ { 256, 1024, 4096 }, { 16, 200 } })->ArgNames({ "KB", "piece_KB" })->Unit(benchmark::kMillisecond);

void HostileParserGarbage(benchmark::State& state) { feed_in_pieces(state, garbage(size_t(state.range(0)) << 10)); }
BENCHMARK(HostileParserGarbage)->ArgsProduct({ { 256, 1024, 4096 }, { 16, 200 } })->ArgNames({ "KB", "piece_KB" })->Unit(benchmark::kMillisecond);

} // namespace
