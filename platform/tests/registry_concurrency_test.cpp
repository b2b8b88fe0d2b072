// Several processes on one registry at once, one of them killed mid-run.
#include "platform/registry.h"
#include "platform/tests/helpers/registry_stress_payload.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>

using namespace kov::platform;
using namespace kov::testing::stress;
using kov::testing::ChildProcess;
using kov::testing::helper_path;

namespace {

constexpr uint32_t kWriters = 3;
constexpr uint32_t kSteps = 100;
constexpr uint32_t kVictim = 9;
constexpr uint32_t kVictimStepsBeforeKill = 30;

ChildProcess start_stress(std::vector<std::string> args)
{
    return ChildProcess::start(helper_path("registry_stress"), args);
}

// The steps of one writer found in the registry: single values and the parts of each batch.
struct WriterState {
    std::set<uint32_t> singles;
    std::map<uint32_t, std::set<char>> batches;
};

WriterState read_writer(uint32_t writer)
{
    WriterState state;
    for (auto& value : registry().values(Hive::LocalMachine, writer_key(writer)).value_or({})) {
        auto p = decode(value.data);
        EXPECT_TRUE(p && p->writer == writer && p->part == 's' && value.name == single_name(p->step))
            << "W" << writer << " " << value.name;
        if (p)
            state.singles.insert(p->step);
    }
    for (auto& value : registry().values(Hive::LocalMachine, batch_key(writer)).value_or({})) {
        auto p = decode(value.data);
        EXPECT_TRUE(p && p->writer == writer && value.name == batch_name(p->step, p->part))
            << "W" << writer << " batch " << value.name;
        if (p)
            state.batches[p->step].insert(p->part);
    }
    for (auto& [step, parts] : state.batches)
        EXPECT_EQ(parts.size(), sizeof kBatchParts) << "W" << writer << " batch " << step << " is incomplete";
    return state;
}

std::set<uint32_t> steps_up_to(uint32_t last)
{
    std::set<uint32_t> steps;
    for (uint32_t step = 0; step <= last; ++step)
        steps.insert(step);
    return steps;
}

class RegistryConcurrency : public kov::testing::MachineTest { };

} // namespace

TEST_F(RegistryConcurrency, WritersReadersAndAKilledWriterLoseAndTearNothing)
{
    // Everyone starts at once on a machine without a registry yet: they also
    // race to create it.
    std::vector<ChildProcess> readers;
    for (int reader = 1; reader <= 2; ++reader)
        readers.push_back(start_stress({ "reader", std::to_string(reader) }));
    std::vector<ChildProcess> writers;
    for (uint32_t writer = 1; writer <= kWriters; ++writer)
        writers.push_back(start_stress({ "writer", std::to_string(writer), std::to_string(kSteps) }));
    auto victim = start_stress({ "writer", std::to_string(kVictim), "0" });
    ASSERT_TRUE(victim.started());

    // Kill the endless writer once it has committed some steps, wherever it is.
    uint32_t victim_reported = 0;
    bool victim_reported_any = false;
    for (;;) {
        auto line = victim.read_line();
        ASSERT_EQ(line.rfind("done ", 0), 0u) << "the writer to be killed stopped early: " << line;
        victim_reported = uint32_t(std::stoul(line.substr(5)));
        victim_reported_any = true;
        if (victim_reported >= kVictimStepsBeforeKill)
            break;
    }
    victim.kill(SIGKILL);
    std::istringstream rest(victim.output());
    for (std::string line; std::getline(rest, line);) {
        if (line.rfind("done ", 0) == 0)
            victim_reported = uint32_t(std::stoul(line.substr(5)));
    }
    EXPECT_EQ(victim.wait(), 128 + SIGKILL);
    ASSERT_TRUE(victim_reported_any);

    for (auto& writer : writers) {
        auto output = writer.output();
        EXPECT_EQ(writer.wait(), 0) << output;
        EXPECT_NE(output.find("done " + std::to_string(kSteps - 1) + "\n"), std::string::npos) << output;
    }
    ASSERT_TRUE(registry().set_dword(Hive::LocalMachine, kRootKey, kStopValue, 1));
    for (auto& reader : readers) {
        auto output = reader.output();
        EXPECT_EQ(reader.wait(), 0) << output;
        EXPECT_EQ(output.rfind("rounds ", 0), 0u) << output;
    }

    // The database opens and checks cleanly here, a process that did not take part.
    EXPECT_TRUE(registry().check_integrity(Hive::LocalMachine));
    for (uint32_t writer = 1; writer <= kWriters; ++writer) {
        auto state = read_writer(writer);
        EXPECT_EQ(state.singles, steps_up_to(kSteps - 1)) << "W" << writer;
        EXPECT_EQ(state.batches.size(), kSteps) << "W" << writer;
    }

    // The killed writer: everything it reported is there; the step it was in
    // may have landed in part (a single value) but never a part of a batch.
    auto victim_state = read_writer(kVictim);
    auto reported = steps_up_to(victim_reported);
    for (auto step : reported) {
        EXPECT_TRUE(victim_state.singles.count(step)) << "lost single " << step;
        EXPECT_TRUE(victim_state.batches.count(step)) << "lost batch " << step;
    }
    EXPECT_LE(victim_state.singles.size(), reported.size() + 1);
    EXPECT_LE(victim_state.batches.size(), reported.size() + 1);

    // Every batch carried one increment: none lost to a concurrent writer.
    auto counter = registry().get_dword(Hive::LocalMachine, kRootKey, kCounterValue);
    ASSERT_TRUE(counter.ok());
    EXPECT_EQ(*counter, kWriters * kSteps + victim_state.batches.size());
    auto shared = registry().get_value(Hive::LocalMachine, kRootKey, kSharedValue);
    ASSERT_TRUE(shared.ok());
    EXPECT_TRUE(decode(shared->data));
}
