// The sound player, timed: the process's CPU time per second of a looped
// sound on ALSA's "null" device, which takes whatever it is given at once.
// A player that paces itself by the sample rate costs a few milliseconds a
// second; one that spins would cost a whole core.
//
// SoundLoopCpu/8000 and /44100: the installation's siren (8 kHz, 8 bits,
// mono) and a 44.1 kHz 16-bit stereo tone, each looped for a window of
// KOVRA_BENCH_WINDOW_S seconds (default 3); /0 plays nothing, the process's
// own baseline. Counter cpu_ms_per_s.
//
//   build/bench/kovra_bench --benchmark_filter=Sound
#include "platform/profile.h"
#include "platform/wave_player.h"
#include "tests/support/machine_fixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <time.h>

using namespace kov;
using namespace kov::testing;

namespace {

double process_cpu_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double window_seconds()
{
    const char* text = std::getenv("KOVRA_BENCH_WINDOW_S");
    const double value = text ? std::atof(text) : 0;
    return value > 0 ? value : 3;
}

// One second of a 440 Hz tone, 16-bit stereo at 44.1 kHz.
void write_cd_tone(const std::string& path)
{
    const uint32_t rate = 44100;
    const uint32_t data = rate * 4;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data);
    for (uint32_t i = 0; i < rate; ++i) {
        const auto sample = int16_t(8000 * std::sin(2 * M_PI * 440 * i / rate));
        u16(uint16_t(sample));
        u16(uint16_t(sample));
    }
}

void SoundLoopCpu(benchmark::State& state)
{
    TestMachine machine;
    machine.write_profile("sound_device = null\n");
    std::string file = machine.root() + "/cd.wav";
    if (state.range(0) == 8000)
        file = std::string(KOVRA_SOURCE_DIR) + "/outputs/sound/data/Siren.wav";
    else
        write_cd_tone(file);

    double per_second = 0;
    for (auto _ : state) {
        auto player = platform::make_wave_player();
        const auto started = std::chrono::steady_clock::now();
        const double cpu_before = process_cpu_seconds();
        auto played = state.range(0) == 0 ? platform::Status {} : player->play_looped(file);
        if (!played.ok()) {
            state.SkipWithError(played.error().message.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds()));
        player->stop();
        const double cpu = process_cpu_seconds() - cpu_before;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        per_second = cpu * 1000 / wall;
    }
    state.counters["cpu_ms_per_s"] = per_second;
}

} // namespace

BENCHMARK(SoundLoopCpu)->Arg(0)->Arg(8000)->Arg(44100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
