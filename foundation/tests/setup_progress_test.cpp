/*
 * Tests SetupProgress, which keeps the setup steps already done as flags in one sealed registry
 * record. Getters and setters work on the stored record, so several objects or programs can share
 * it, and a setter writes only when its flag changes. One test races two helper processes to show
 * that neither loses the other's flag. The parameterised test sets one field at a time to find
 * which of them end the first run.
 */
#include "foundation/setup_progress.h"

#include "foundation/tests/store_test_support.h"
#include "platform/named_event.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

using namespace kov;
using kov::testing::ChildProcess;
using kov::testing::helper_path;
using kov::testing::raw_value;

namespace {

class SetupProgressTest : public kov::testing::MachineTest { };

// Stores the record as another program would have left it.
void store_record(const SetupRecord& record)
{
    SettingsStore store;
    // The record is stored as its plain memory bytes, so its field offsets are also the stored
    // offsets.
    store.WriteValue(kSetupSection, "Binary1",
        { reinterpret_cast<const uint8_t*>(&record), sizeof record }, KeySetMode::Installation);
}

} // namespace

TEST_F(SetupProgressTest, AFreshInstallationReadsEveryFlagAsZeroAndWritesNothing)
{
    SetupProgress progress;
    EXPECT_EQ(progress.GetConnectionConfigured(), 0);
    EXPECT_EQ(progress.GetUpdateClosedWithoutInstall(), 0);
    EXPECT_EQ(progress.GetEmailAddressesDone(), 0);
    EXPECT_EQ(progress.GetCamerasDone(), 0);
    EXPECT_EQ(progress.GetHttpServerDone(), 0);
    EXPECT_EQ(progress.GetSmtpDone(), 0);
    progress.Lock();
    progress.Unlock();
    const SetupRecord& record = progress.record();
    EXPECT_EQ(record.reserved_0, 0);
    EXPECT_EQ(record.reserved_12, 0);
    // Reading, and taking and releasing the lock, must not create the record, because a missing
    // value is what marks a new installation.
    EXPECT_TRUE(raw_value(kSetupSection, "Binary1").empty());
}

TEST_F(SetupProgressTest, ASetterKeepsTheStoredValueWhenTheFlagIsUnchangedAndWritesAChange)
{
    SetupProgress progress;
    progress.SetCamerasDone(1);
    auto stored = raw_value(kSetupSection, "Binary1");
    ASSERT_FALSE(stored.empty());
    // A rewrite would show even with the same flags, since each seal uses new filler and so gives
    // other bytes.
    progress.SetCamerasDone(1);
    EXPECT_EQ(raw_value(kSetupSection, "Binary1"), stored) << "the same flag again writes nothing";
    SetupProgress other;
    other.SetSmtpDone(1);
    EXPECT_NE(raw_value(kSetupSection, "Binary1"), stored);
    // This object was made before the other one wrote, so a copy kept from its own last write
    // would still say 0.
    EXPECT_EQ(progress.GetSmtpDone(), 1) << "each setter and getter reads the stored record first";
    EXPECT_EQ(progress.GetCamerasDone(), 1);
}

TEST_F(SetupProgressTest, TwoProgramsSettingDifferentFlagsTogetherBothKeepTheirs)
{
    const std::string event_name = "Global\\KOVRASetupRaceStart";
    // The event exists before the children start, so both can wait on the same one.
    auto start = platform::NamedEvent::open(event_name, platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(start.ok()) << start.error().message;
    auto cameras = ChildProcess::start(helper_path("setup_flags"), { "cameras", "60", event_name });
    auto smtp = ChildProcess::start(helper_path("setup_flags"), { "smtp", "60", event_name });
    // Both children must report ready before the event is set; otherwise one could finish before
    // the other began and there would be no race.
    ASSERT_EQ(cameras.read_line(), "ready");
    ASSERT_EQ(smtp.read_line(), "ready");
    ASSERT_TRUE(start->set().ok());
    EXPECT_EQ(cameras.wait(), 0);
    EXPECT_EQ(smtp.wait(), 0);
    SetupProgress progress;
    // Both flags live in one record. If a setter read and wrote without holding the lock
    // throughout, the later write could put the other flag back to 0.
    EXPECT_EQ(progress.GetCamerasDone(), 1);
    EXPECT_EQ(progress.GetSmtpDone(), 1);
    EXPECT_EQ(progress.GetHttpServerDone(), 0);
}

struct FirstRunCase {
    const char* name;
    bool stored; // false: no value at all
    // Byte offset of the one field set to 1; it has no effect when nothing is stored.
    size_t offset;
    bool new_installation;
};

class FirstRunTest : public SetupProgressTest, public ::testing::WithParamInterface<FirstRunCase> { };

TEST_P(FirstRunTest, OnlyTheUpdateWindowsFlagLeavesItAFirstRun)
{
    const auto& c = GetParam();
    if (c.stored) {
        SetupRecord record {};
        // The record is treated as an array of 32-bit fields: offset 8 is index 2, the flag for an
        // update window closed without installing.
        reinterpret_cast<int32_t*>(&record)[c.offset / 4] = 1;
        store_record(record);
    }
    SetupProgress progress;
    EXPECT_EQ(progress.is_new_installation(), c.new_installation);
}

// Each name becomes part of a test's name, so it must be unique and made of letters and digits.
// Besides a missing record, offset 8 is the one case that still counts as a new installation; the
// reserved fields end it too.
INSTANTIATE_TEST_SUITE_P(Offsets, FirstRunTest,
    ::testing::Values(FirstRunCase { "Missing", false, 0, true }, FirstRunCase { "UpdateClosed", true, 8, true },
        FirstRunCase { "Reserved0", true, 0, false }, FirstRunCase { "Connection", true, 4, false },
        FirstRunCase { "Reserved12", true, 12, false }, FirstRunCase { "Email", true, 16, false },
        FirstRunCase { "Cameras", true, 20, false }, FirstRunCase { "HttpServer", true, 24, false },
        FirstRunCase { "Smtp", true, 28, false }),
    [](const auto& info) { return std::string(info.param.name); });
