// The registry's cost for a settings record: a 1 KB binary value written and
// read back through the process's connection, on a temporary machine.
#include "platform/registry.h"
#include "tests/support/machine_fixture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace kov::platform;

namespace {

// Three benchmarks share one process-wide machine, which each asks for before it touches the
// registry. The two write benchmarks alter the record before each store, one value per call or
// seven in a transaction; the read benchmark stores its record once, untimed, and then queries it
// repeatedly. A failed call ends the benchmark with an error instead of a figure.
constexpr const char* kKey = "Software\\KOVRA\\COMM\\FTP";
constexpr const char* kName = "Binary1";

// One machine for every registry benchmark of this run.
void ensure_machine()
{
    // Built by the first call and kept until the process exits; later calls find it there and do
    // nothing.
    static std::unique_ptr<kov::testing::TestMachine> machine = std::make_unique<kov::testing::TestMachine>();
}

std::vector<uint8_t> record(size_t size)
{
    std::vector<uint8_t> data(size);
    // The cast keeps the low byte: 7, 138, then 269 - 256 = 13. As 131 is odd, 256 neighbouring
    // bytes all differ before the pattern repeats.
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t(i * 131 + 7);
    return data;
}

void BM_RegistryWrite1K(benchmark::State& state)
{
    ensure_machine();
    auto data = record(1024);
    for (auto _ : state) {
        // No write stores the same bytes as the one before; the unsigned byte wraps from 255 to 0.
        data[0]++;
        if (!registry().set_value(Hive::LocalMachine, kKey, kName, kRegBinary, data)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_RegistryWrite1K);

void BM_RegistryRead1K(benchmark::State& state)
{
    ensure_machine();
    auto data = record(1024);
    if (!registry().set_value(Hive::LocalMachine, kKey, kName, kRegBinary, data)) {
        state.SkipWithError("write failed");
        return;
    }
    // Larger than the record, so the check below compares the reported size with the record's, not
    // the buffer's.
    std::vector<uint8_t> buffer(1024 + 140);
    for (auto _ : state) {
        auto read = registry().query_value(Hive::LocalMachine, kKey, kName, buffer);
        if (!read || read->size != data.size()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_RegistryRead1K);

// The same write, the way a key set is saved: several values in one transaction.
void BM_RegistryWrite1KInBatchOf7(benchmark::State& state)
{
    ensure_machine();
    auto data = record(1024);
    const char* names[] = { "Binary2", "Binary3", "Binary4", "Binary5", "Binary6", "Binary7", "Binary8" };
    for (auto _ : state) {
        data[0]++;
        auto status = registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
            for (auto name : names)
                KOV_TRY(batch.set_value("Software\\KOVRA\\KOVRA", name, kRegBinary, data));
            return {};
        });
        if (!status) {
            state.SkipWithError("batch failed");
            break;
        }
    }
    // The 7 must match the count of names: 7 * 1024 = 7168 bytes an iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()) * 7);
}
BENCHMARK(BM_RegistryWrite1KInBatchOf7);

} // namespace
