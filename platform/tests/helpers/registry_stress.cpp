// Many processes on one machine's registry at once.
//   registry_stress writer ID STEPS  each step: one single value, the shared
//                                    value, then a batch of three values plus a
//                                    counter increment in one transaction; prints
//                                    "done STEP" after each (STEPS 0: until killed)
//   registry_stress reader ID        checks every value it sees until the stop
//                                    value appears; prints "rounds N" or "torn ..."
#include "platform/registry.h"
#include "platform/tests/helpers/registry_stress_payload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

using namespace kov::platform;
using namespace kov::testing::stress;

namespace {

// Reports on stdout, in line with the "done" lines, and returns the exit status so that run_writer
// can pass it straight on.
int fail(const char* what, const Error& error)
{
    std::printf("error %s: %s: %s\n", what, to_string(error.code), error.message.c_str());
    std::fflush(stdout);
    return 1;
}

// Ends at the first failed write. For writer 3, step 2 leaves s00002 under W3, overwrites Shared,
// and adds t00002a, t00002b and t00002c under W3\Batch.
int run_writer(uint32_t writer, uint32_t steps)
{
    auto& reg = registry();
    for (uint32_t step = 0; steps == 0 || step < steps; ++step) {
        auto single = reg.set_value(Hive::LocalMachine, writer_key(writer), single_name(step), kRegBinary,
            encode({ writer, step, 's' }));
        if (!single)
            return fail("single", single.error());
        auto shared = reg.set_value(Hive::LocalMachine, kRootKey, kSharedValue, kRegBinary, encode({ writer, step, 'h' }));
        if (!shared)
            return fail("shared", shared.error());
        auto batch = reg.transaction(Hive::LocalMachine, [&](RegistryBatch& tx) -> Status {
            for (char part : kBatchParts)
                KOV_TRY(tx.set_value(batch_key(writer), batch_name(step, part), kRegBinary, encode({ writer, step, part })));
            // The counter is read through tx, not reg, so that read and write belong to one
            // transaction; otherwise two writers could both read 5 and both store 6.
            auto count = tx.get_dword(kRootKey, kCounterValue);
            // Only a missing counter counts as 0, so the first batch stores 1. Taking other errors
            // as 0 too would reset the count, and readers would see it go back.
            if (!count && count.error().code != ErrorCode::NotFound)
                return count.error();
            return tx.set_dword(kRootKey, kCounterValue, count.value_or(0) + 1);
        });
        if (!batch)
            return fail("batch", batch.error());
        std::printf("done %u\n", step);
        // Without the flush, a writer killed while its output goes to a pipe could lose lines for
        // steps it had finished.
        std::fflush(stdout);
    }
    return 0;
}

// One look at everything; a description of the first damage found, if any.
std::optional<std::string> check_round(uint32_t& last_counter)
{
    auto& reg = registry();
    auto shared = reg.get_value(Hive::LocalMachine, kRootKey, kSharedValue);
    // No shared value yet is not damage. Any writer may have stored the current one, so only its
    // encoding and its part 'h' can be checked.
    if (shared) {
        auto p = decode(shared->data);
        if (!p || p->part != 'h')
            return "shared value";
    }
    auto writers = reg.subkeys(Hive::LocalMachine, kRootKey);
    if (!writers)
        return std::nullopt; // nothing written yet
    for (auto& key : *writers) {
        // Skips the leading "W" that writer_key puts before the number: "W12" gives 12.
        uint32_t writer = uint32_t(std::strtoul(key.name.c_str() + 1, nullptr, 10));
        auto singles = reg.values(Hive::LocalMachine, writer_key(writer));
        if (!singles)
            return "values of " + key.name + ": " + singles.error().message;
        for (auto& value : *singles) {
            auto p = decode(value.data);
            // The name is rebuilt from the payload, so an intact value stored under the wrong key
            // or name is caught as well: step 7 must be called s00007.
            if (!p || p->writer != writer || p->part != 's' || value.name != single_name(p->step))
                return "single " + key.name + "\\" + value.name;
        }
        // One read sees each batch whole or not at all.
        auto batch = reg.values(Hive::LocalMachine, batch_key(writer));
        // A writer's key exists from its first single value, but its Batch key only comes with its
        // first transaction, so its absence is normal.
        if (!batch)
            continue;
        std::map<uint32_t, int> parts_per_step;
        for (auto& value : *batch) {
            auto p = decode(value.data);
            if (!p || p->writer != writer || value.name != batch_name(p->step, p->part))
                return "batch value " + key.name + "\\" + value.name;
            ++parts_per_step[p->step];
        }
        for (auto [step, parts] : parts_per_step) {
            // kBatchParts is a list of characters without a terminating NUL, so its size is 3. If
            // only t00004a and t00004b are seen, step 4 counts 2 and is reported; a step with no
            // parts never enters the map.
            if (parts != int(sizeof kBatchParts))
                return "batch " + std::to_string(step) + " of " + key.name + " has " + std::to_string(parts) + " parts";
        }
    }
    auto counter = reg.get_dword(Hive::LocalMachine, kRootKey, kCounterValue);
    // An unreadable counter becomes 0, which passes only while last_counter is still 0. An equal
    // count is fine, as no batch need have finished between two rounds.
    uint32_t now = counter.value_or(0);
    if (now < last_counter)
        return "counter went back";
    last_counter = now;
    return std::nullopt;
}

int run_reader()
{
    uint32_t last_counter = 0;
    unsigned rounds = 0;
    bool stop = false;
    do {
        // Stop is looked up before the check, so one full round still runs after it has appeared,
        // and at least one round runs in any case.
        stop = registry().open_key(Hive::LocalMachine, kRootKey).ok()
            && registry().get_value(Hive::LocalMachine, kRootKey, kStopValue).ok();
        if (auto damage = check_round(last_counter)) {
            std::printf("torn %s\n", damage->c_str());
            return 1;
        }
        ++rounds;
    } while (!stop);
    std::printf("rounds %u\n", rounds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A STEPS that is not a number becomes 0 through atoi, which means no limit.
    if (argc == 4 && std::strcmp(argv[1], "writer") == 0)
        return run_writer(uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])));
    // The reader's ID has to be present but is not used.
    if (argc == 3 && std::strcmp(argv[1], "reader") == 0)
        return run_reader();
    std::fprintf(stderr, "usage: registry_stress writer ID STEPS | reader ID\n");
    return 2;
}
