// The central server's file transfers on loopback, the peer (a process of
// its own) included: a 100 KB picture (35013) and a 5000-byte index file
// (35011), received, opened and stored by a session, wall time per transfer;
// beside it the time of the key-set loads and saves one transfer makes (the
// body's two and the reply's one), as a share of the transfer. A regression
// to a key-set load per block shows in that share at once. The time one
// publication of the file takes on this disk (synced) is shown beside them.
//   build/bench/kovra_bench --benchmark_filter=CentralServer
#include "foundation/settings_store.h"
#include "foundation/unique_file.h"
#include "platform/file_names.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/machine_fixture.h"
#include "uplink/picture_index.h"
#include "uplink/server_list_settings.h"
#include "uplink/server_session.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

using namespace kov;
namespace fs = std::filesystem;

namespace {

constexpr int kKeySetUsesPerTransfer = 3;

struct CentralServerBench {
    kov::testing::TestMachine machine;
    std::optional<kov::testing::CentralServerPeer> peer;

    CentralServerBench()
    {
        peer.emplace();
        ServerListSettings list;
        list.SetAddress(0, peer->address());
        list.Save();
    }

    std::string server_folder() { return machine.install_root() + "/" + platform::kServerFolder; }

    std::string served(size_t size)
    {
        const std::string path = machine.root() + "/served-" + std::to_string(size) + ".bin";
        std::vector<char> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = char(i * 13 + (i >> 9));
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }
};

CentralServerBench& bench_machine()
{
    static auto* bench = new CentralServerBench();
    return *bench;
}

// Seconds one load and save of the server key set takes, on average.
double key_set_seconds()
{
    SettingsStore store;
    constexpr int kRounds = 50;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto loaded = store.LoadKeySet(KeySetMode::Server);
        store.SaveKeySet(loaded);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

// Seconds one publication of `size` bytes into `folder` takes (written,
// synced, named, the folder synced), on average: the part of a transfer that
// waits for the disk.
double publish_seconds(const std::string& folder, size_t size)
{
    const std::vector<uint8_t> bytes(size, 0x5a);
    constexpr int kRounds = 10;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
        (void)publish_file_replacing(folder, "bench-publish.bin", bytes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
    fs::remove(folder + "/bench-publish.bin");
    return seconds;
}

void report(benchmark::State& state, double transfer_seconds, int transfers)
{
    const double per_transfer = transfer_seconds / std::max(transfers, 1);
    const double key_sets = kKeySetUsesPerTransfer * key_set_seconds();
    state.counters["transfer_ms"] = per_transfer * 1e3;
    state.counters["key_set_ms"] = key_sets * 1e3;
    state.counters["key_set_share"] = per_transfer > 0 ? key_sets / per_transfer : 0;
}

// Times one `transfer` per iteration (manual time, the peer included) and
// reports the counters; `after_each` runs outside the timing.
void time_transfers(benchmark::State& state, size_t file_size, const std::function<bool()>& transfer,
    const std::function<void()>& after_each = {})
{
    double seconds = 0;
    int transfers = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!transfer())
            state.SkipWithError("the request failed");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += took;
        ++transfers;
        state.SetIterationTime(took);
        if (after_each) {
            state.PauseTiming();
            after_each();
            state.ResumeTiming();
        }
    }
    report(state, seconds, transfers);
    state.counters["publish_ms"] = publish_seconds(bench_machine().server_folder(), file_size) * 1e3;
}

void BM_CentralServerPicture100KB(benchmark::State& state)
{
    auto& bench = bench_machine();
    bench.peer->set_scenario("reset\n35013.file = " + bench.served(100 * 1024));
    fs::create_directories(bench.server_folder());
    PictureIndex index(bench.server_folder() + "/" + platform::kPictureIndex);
    index.record() = {};
    if (!index.WriteRecord(0).ok())
        state.SkipWithError("no picture index");
    ServerSession session;
    session.SetIndex(0);
    time_transfers(
        state, 100 * 1024, [&] { return session.RequestPicture(false, 1, 0) == 1; },
        [&] { fs::remove(session.last_stored_file()); });
}
BENCHMARK(BM_CentralServerPicture100KB)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_CentralServerIndexFile5000(benchmark::State& state)
{
    auto& bench = bench_machine();
    bench.peer->set_scenario("reset\n35011.file = " + bench.served(5000));
    ServerSession session;
    session.SetIndex(0);
    time_transfers(state, 5000, [&] { return session.RequestIndexFile(ServerCode::FirstIndex, {}, false) == 1; });
}
BENCHMARK(BM_CentralServerIndexFile5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(3)
    ->ReportAggregatesOnly(true);

} // namespace
