// The machine's registry as a damaged disk or a crash leaves it: the engine
// program, started on such a machine, finds the damage, the layer restores
// the last good copy it keeps and says so on standard error, in the event log
// and in Error.log; without a good copy the program ends with a clear error.
// A clean stop of the services leaves the write-ahead log empty.
#include "engine/engine_service.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/registry_guard.h"
#include "platform/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kov;
using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::eventually;
using kov::testing::read_file;
using kov::testing::running_as_root;

namespace {

constexpr char kKeptKey[] = "Software\\KOVRA\\Kept";
constexpr int kFillerValues = 150;
constexpr size_t kPageSize = 4096;

off_t size_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void overwrite(const std::string& path, off_t at, size_t length, uint8_t seed)
{
    std::vector<uint8_t> garbage(length);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : garbage) {
        state = state * 1103515245u + 12345u;
        byte = uint8_t(state >> 16);
    }
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), at), ssize_t(garbage.size()));
    ::close(fd);
}

} // namespace

class RegistryRecoveryTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override { return "service_backend = builtin\ntime_scale = 60\neventlog = file\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the machine's registry is root's";
        close_registry();
    }

    void TearDown() override
    {
        close_registry();
        MachineTest::TearDown();
    }

    std::string database() { return registry_database_path(Hive::LocalMachine); }
    std::string engine_program() { return machine().bin_dir() + "/" + kEngineServiceName; }
    std::string error_log() { return machine().install_root() + "/Data/Error.log"; }

    // Settings worth keeping, stopped cleanly and opened once more: that
    // start leaves them in the good copy.
    void keep_settings()
    {
        std::string filler(1000, 'x');
        ASSERT_TRUE(registry()
                        .transaction(Hive::LocalMachine,
                            [&](RegistryBatch& batch) -> Status {
                                for (int i = 0; i < kFillerValues; ++i)
                                    KOV_TRY(batch.set_string(kKeptKey, "v" + std::to_string(i), filler, Terminator::Included));
                                return batch.set_string(kKeptKey, "Setting", "kept", Terminator::Included);
                            })
                        .ok());
        close_registry();
        ASSERT_EQ(registry().get_string(Hive::LocalMachine, kKeptKey, "Setting").value_or(""), "kept");
        close_registry();
        ASSERT_GT(size_of(good_copy_path(database())), 0);
    }

    // The engine writes at its start and dies without a clean stop: its
    // writes stay in the write-ahead log.
    void crash_engine()
    {
        auto engine = kov::testing::start_plain_service(engine_program());
        ASSERT_TRUE(engine.started());
        engine.kill(SIGKILL);
        engine.wait();
        ASSERT_GT(size_of(database() + "-wal"), 0);
    }

    // The engine's start on the damaged machine: its standard output and
    // error until it runs, or all of it when it ends; and its exit status
    // when it ended.
    std::pair<std::string, int> start_engine()
    {
        auto engine = ChildProcess::start("/bin/sh", { "-c", "exec \"$0\" 2>&1", engine_program() });
        std::string said;
        for (std::string line = engine.read_line(); !line.empty(); line = engine.read_line()) {
            said += line + "\n";
            if (line == "The service was started.") {
                engine.end();
                return { said, -1 };
            }
        }
        return { said, engine.wait() };
    }
};

TEST_F(RegistryRecoveryTest, DamageIsFoundTheGoodCopyRestoredAndEachPlaceSaysSo)
{
    struct Case {
        const char* what;
        bool crash_first;
        bool reboot;
        std::function<void(const std::string& database)> damage;
    } cases[] = {
        { "header", false, false, [](const std::string& db) { overwrite(db, 0, 100, 1); } },
        { "random pages after a boot", false, true,
            [](const std::string& db) { overwrite(db, 8 * kPageSize, 12 * kPageSize, 2); } },
        { "random pages after a crash", true, false,
            [](const std::string& db) { overwrite(db, 8 * kPageSize, 12 * kPageSize, 3); } },
        { "torn write-ahead log", true, false,
            [](const std::string& db) {
                // The last page written half-way.
                off_t size = size_of(db + "-wal");
                overwrite(db + "-wal", size - kPageSize / 2, kPageSize / 4, 4);
            } },
        { "missing write-ahead log", true, false, [](const std::string& db) { ::unlink((db + "-wal").c_str()); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(event_log_file_path().c_str());
        ::unlink(error_log().c_str());
        keep_settings();
        if (c.crash_first)
            crash_engine();
        if (c.reboot)
            ::unlink((database() + ".boot").c_str());
        c.damage(database());

        auto [said, status] = start_engine();
        EXPECT_EQ(status, -1) << said; // it runs
        for (const std::string& report : { said, read_file(event_log_file_path()), read_file(error_log()) }) {
            EXPECT_NE(report.find("The registry database " + database() + " was damaged"), std::string::npos) << report;
            EXPECT_NE(report.find("its last good copy"), std::string::npos) << report;
        }
        EXPECT_NE(read_file(event_log_file_path()).find("kovreg 1 "), std::string::npos);
        EXPECT_GT(size_of(damaged_copy_path(database())), 0);

        EXPECT_EQ(registry().get_string(Hive::LocalMachine, kKeptKey, "Setting").value_or(""), "kept");
        auto values = registry().values(Hive::LocalMachine, kKeptKey);
        ASSERT_TRUE(values.ok()) << values.error().message;
        EXPECT_EQ(values->size(), size_t(kFillerValues + 1));
        EXPECT_TRUE(registry().check_integrity(Hive::LocalMachine).ok());
        close_registry();
    }
}

TEST_F(RegistryRecoveryTest, WithoutAGoodCopyTheEngineEndsWithAClearErrorAndTheDamageStays)
{
    keep_settings();
    ::unlink(good_copy_path(database()).c_str());
    overwrite(database(), 0, 100, 5);
    std::string damaged = read_file(database());

    auto [said, status] = start_engine();
    EXPECT_EQ(status, 1) << said;
    EXPECT_EQ(said.find("The service was started."), std::string::npos) << said;
    for (const std::string& report : { said, read_file(event_log_file_path()), read_file(error_log()) })
        EXPECT_NE(report.find("is damaged (file is not a database) and there is no good copy"), std::string::npos)
            << report;
    EXPECT_NE(said.find("cannot use the machine's settings"), std::string::npos) << said;
    EXPECT_NE(read_file(event_log_file_path()).find("kovreg 2 "), std::string::npos);
    // Left as it was found, for whoever repairs it.
    EXPECT_EQ(read_file(database()), damaged);
    EXPECT_FALSE(registry().get_string(Hive::LocalMachine, kKeptKey, "Setting").ok());
}

TEST_F(RegistryRecoveryTest, ACleanStopOfTheServicesLeavesTheWriteAheadLogEmpty)
{
    ASSERT_EQ(ChildProcess::start(engine_program(), { "-Service" }).wait(), 0);
    auto supervisor = ChildProcess::start(machine().bin_dir() + "/kovsvcd", { "--foreground" });
    ASSERT_EQ(supervisor.read_line(), "ready");
    ASSERT_TRUE(eventually([] {
        auto status = service_manager().query_status(kEngineServiceName);
        return status.ok() && status->state == ServiceState::Running;
    }));
    // A write of our own, in the log while the services run.
    ASSERT_TRUE(registry().set_string(Hive::LocalMachine, kKeptKey, "Setting", "kept", Terminator::Included).ok());
    ASSERT_GT(size_of(database() + "-wal"), 0);

    EXPECT_EQ(supervisor.end(), 0);
    EXPECT_LE(size_of(database() + "-wal"), 0);
}
