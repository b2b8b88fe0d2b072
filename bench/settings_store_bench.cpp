// A settings record as the programs use it: a sealed 1140-byte record written
// and read back through the settings store with the installation's key set,
// each operation with its key-set load and rewrite, on a temporary machine.
#include "foundation/settings_store.h"
#include "tests/support/machine_fixture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// One machine for every store benchmark of this run.
void ensure_machine()
{
    static std::unique_ptr<kov::testing::TestMachine> machine = std::make_unique<kov::testing::TestMachine>();
}

void BM_StoreWriteRecord1140(benchmark::State& state)
{
    ensure_machine();
    kov::SettingsStore store;
    std::vector<uint8_t> record(1140, 0x5A);
    for (auto _ : state) {
        record[0]++;
        store.WriteValue("BENCH", "Binary1", record, kov::KeySetMode::Installation);
    }
}
BENCHMARK(BM_StoreWriteRecord1140);

void BM_StoreReadRecord1140(benchmark::State& state)
{
    ensure_machine();
    kov::SettingsStore store;
    std::vector<uint8_t> record(1140, 0x5A);
    store.WriteValue("BENCH", "Binary1", record, kov::KeySetMode::Installation);
    std::vector<uint8_t> buffer(record.size());
    for (auto _ : state) {
        if (store.ReadValue("BENCH", "Binary1", buffer, kov::KeySetMode::Installation) != buffer.size()) {
            state.SkipWithError("the record did not come back");
            break;
        }
    }
}
BENCHMARK(BM_StoreReadRecord1140);

void BM_StoreWriteAndReadRecord1140(benchmark::State& state)
{
    ensure_machine();
    kov::SettingsStore store;
    std::vector<uint8_t> record(1140, 0x5A);
    std::vector<uint8_t> buffer(record.size());
    for (auto _ : state) {
        record[0]++;
        store.WriteValue("BENCH", "Binary1", record, kov::KeySetMode::Installation);
        if (store.ReadValue("BENCH", "Binary1", buffer, kov::KeySetMode::Installation) != buffer.size()) {
            state.SkipWithError("the record did not come back");
            break;
        }
    }
}
BENCHMARK(BM_StoreWriteAndReadRecord1140);

// What a global-state getter costs when it must read the record: one
// 280-byte open (a read no longer rewrites the key set).
void BM_StoreReadRecord280(benchmark::State& state)
{
    ensure_machine();
    kov::SettingsStore store;
    std::vector<uint8_t> record(280, 0x11);
    store.WriteValue("KOVRA", "Binary1", record, kov::KeySetMode::Installation);
    std::vector<uint8_t> buffer(record.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(store.ReadValue("KOVRA", "Binary1", buffer, kov::KeySetMode::Installation));
}
BENCHMARK(BM_StoreReadRecord280);

// A camera's per-frame state read: nothing changed the record since the
// store's last read, so the copy is used.
void BM_GlobalStateGetAlarmStateUnchanged(benchmark::State& state)
{
    ensure_machine();
    kov::SettingsStore store;
    store.SetAlarmState(kov::AlarmState::On);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.GetAlarmState());
}
BENCHMARK(BM_GlobalStateGetAlarmStateUnchanged);

// The same read when another store wrote the record before each one.
void BM_GlobalStateGetAlarmStateAfterAWrite(benchmark::State& state)
{
    ensure_machine();
    kov::SettingsStore store;
    kov::SettingsStore writer;
    int32_t seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        writer.SetSoundSeconds(++seconds);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store.GetAlarmState());
    }
}
BENCHMARK(BM_GlobalStateGetAlarmStateAfterAWrite);

} // namespace
