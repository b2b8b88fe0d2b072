// Sealing and opening one 1140-byte record, as the settings store does on
// every write and read: the key is expanded anew each time.
#include "foundation/settings_value.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

const std::vector<uint8_t> kRecord(1140, 0x5A);

void BM_SealRecord(benchmark::State& state)
{
    const kov::KeySet key_set = kov::KeySet::from_os_random();
    for (auto _ : state) {
        kov::SettingsCipher cipher(key_set);
        auto stored = kov::seal_settings_value(cipher, kRecord);
        benchmark::DoNotOptimize(stored.data());
    }
}
BENCHMARK(BM_SealRecord);

void BM_OpenRecord(benchmark::State& state)
{
    const kov::KeySet key_set = kov::KeySet::from_os_random();
    const auto stored = kov::seal_settings_value(kov::SettingsCipher(key_set), kRecord);
    for (auto _ : state) {
        auto buffer = stored;
        kov::SettingsCipher cipher(key_set);
        auto opened = kov::open_settings_value(cipher, buffer);
        if (!opened.status.ok())
            state.SkipWithError("the sealed record did not open");
        benchmark::DoNotOptimize(opened.payload.data());
    }
}
BENCHMARK(BM_OpenRecord);

// The key expansion alone: 521 block encipherments.
void BM_ExpandKey(benchmark::State& state)
{
    const kov::KeySet key_set = kov::KeySet::from_os_random();
    for (auto _ : state) {
        kov::SettingsCipher cipher(key_set);
        benchmark::DoNotOptimize(cipher.working_tables().p_array.data());
    }
}
BENCHMARK(BM_ExpandKey);

} // namespace
