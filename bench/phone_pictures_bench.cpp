// The pictures made for phones and the information block, per request: a
// live frame of the largest size shrunk to the GIF (octree palette, diffusion,
// giflib) or the WBMP, and the block sealed and opened with its key expansion.
#include "foundation/info_block_cipher.h"
#include "web/frame_scaler.h"
#include "web/octree_quantizer.h"
#include "web/phone_pictures.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

// A busy 800 x 600 frame: gradients and noise, many colours.
kov::platform::Frame busy_frame()
{
    kov::platform::Frame frame = kov::platform::Frame::black(800, 600);
    uint32_t noise = 12345;
    for (int y = 0; y < frame.height; ++y) {
        uint8_t* row = frame.row(y);
        for (int x = 0; x < frame.width; ++x) {
            noise = noise * 1103515245 + 12345;
            row[x * 3] = uint8_t(x * 255 / 799);
            row[x * 3 + 1] = uint8_t(y * 255 / 599);
            row[x * 3 + 2] = uint8_t(noise >> 24);
        }
    }
    return frame;
}

void BM_PhoneGifOfFrame(benchmark::State& state)
{
    const kov::platform::Frame frame = busy_frame();
    for (auto _ : state) {
        auto gif = kov::web::make_phone_gif(frame);
        if (!gif)
            state.SkipWithError("the GIF was not made");
        benchmark::DoNotOptimize(gif->data());
    }
}
BENCHMARK(BM_PhoneGifOfFrame)->Unit(benchmark::kMicrosecond);

void BM_PhoneWbmpOfFrame(benchmark::State& state)
{
    const kov::platform::Frame frame = busy_frame();
    for (auto _ : state) {
        auto wbmp = kov::web::make_phone_wbmp(frame);
        benchmark::DoNotOptimize(wbmp->data());
    }
}
BENCHMARK(BM_PhoneWbmpOfFrame)->Unit(benchmark::kMicrosecond);

// The palette alone, from the scaled frame.
void BM_OctreePaletteOfScaledFrame(benchmark::State& state)
{
    const kov::platform::Frame scaled = kov::web::scale_frame(busy_frame(), 94, 72);
    for (auto _ : state) {
        kov::web::OctreeQuantizer quantizer(256, 7);
        quantizer.process_frame(scaled);
        std::array<uint8_t, 1024> table {};
        quantizer.SetColourTable(table);
        benchmark::DoNotOptimize(table.data());
    }
}
BENCHMARK(BM_OctreePaletteOfScaledFrame)->Unit(benchmark::kMicrosecond);

void BM_InfoBlockSealAndOpen(benchmark::State& state)
{
    const std::string text(600, 'i');
    std::vector<uint8_t> plain(text.begin(), text.end());
    plain.push_back(0);
    std::array<uint8_t, 2048> sealed {};
    std::array<uint8_t, 2048> opened {};
    for (auto _ : state) {
        size_t needed = 0;
        kov::InfoBlockCipher cipher;
        size_t size = cipher.Seal(plain, "KOVRASessionID=12345", sealed, needed);
        size_t length = cipher.Open(std::span(sealed).first(size), "KOVRASessionID=12345", opened);
        if (length != plain.size())
            state.SkipWithError("the block did not open");
    }
}
BENCHMARK(BM_InfoBlockSealAndOpen)->Unit(benchmark::kMicrosecond);

} // namespace
