/*
 * Checks the shared GlobalState record: which setters save it, which set the state change event,
 * and whether stores in this and other processes agree on it. A test usually changes a field
 * through one SettingsStore, then compares the raw stored bytes, reads the record through a fresh
 * store, and asks the event whether it was set. Raw bytes tell whether a save took place, the
 * fresh store tells what was saved. Since signalled() also resets the event, each look covers just
 * the calls made since the look before, and setup writes are followed by a look whose answer is
 * discarded.
 */
#include "foundation/settings_store.h"
#include "platform/named_event.h"

#include "foundation/tests/store_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <cstring>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kov;
using kov::testing::raw_value;
using kov::testing::value_exists;

namespace {

class GlobalStateAccessTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Opened before any store exists, so the test holds the event itself and a signal from the
        // first setter call is not missed.
        auto event = platform::NamedEvent::open(state_change_event_name(), platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok());
        m_event = std::move(*event);
    }

    // Whether the event was set since the last look; resets it.
    bool signalled()
    {
        // Looking and resetting are two steps, so a signal arriving between them would be lost.
        // The tests call this after the setter has returned on the same thread.
        const bool set = m_event.is_set();
        (void)m_event.reset();
        return set;
    }

    // These bytes are still sealed, so they serve for comparison and not for reading fields;
    // opened() does that.
    static std::vector<uint8_t> stored() { return raw_value(kGlobalStateSection, kGlobalStateValueName); }

    // The stored record as another program opens it.
    static GlobalState opened()
    {
        // A new store has no earlier state of its own, so the values must come from the stored
        // record.
        SettingsStore reader;
        GlobalState state {};
        EXPECT_EQ(reader.ReadValue(kGlobalStateSection, kGlobalStateValueName, bytes_of(state), KeySetMode::Installation),
            kGlobalStateSize);
        return state;
    }

    platform::NamedEvent m_event;
};

// Always means that setting the value already stored still writes the record; OnChange skips that
// write.
enum class Saves { Always, OnChange };
// Never holds even when the value changes, and Always holds even when it does not.
enum class Signals { Never, OnChange, Always };

// Pairs a field with its setter through member pointers, so one loop can drive them all.
// SetAlarmState takes an AlarmState instead of an int32_t and so has a test of its own.
struct SetterCase {
    const char* name;
    int32_t GlobalState::*field;
    void (SettingsStore::*set)(int32_t);
    Saves saves;
    Signals signals;
};

// Saving and signalling are separate rules: DialUpUserCount and UseUtc save on a change but do not
// signal, while SoundRequest signals even when an unchanged value is not saved, so the same
// request can be made twice. A new int32_t setter needs a row here to be covered.
const SetterCase kSetters[] = {
    { "FirstPictureLogged", &GlobalState::FirstPictureLogged, &SettingsStore::SetFirstPictureLogged, Saves::Always, Signals::Never },
    { "NtGroupsMade", &GlobalState::NtGroupsMade, &SettingsStore::SetNtGroupsMade, Saves::Always, Signals::Never },
    { "UserLoginEnabled", &GlobalState::UserLoginEnabled, &SettingsStore::SetUserLoginEnabled, Saves::Always, Signals::Never },
    { "ShowTip", &GlobalState::ShowTip, &SettingsStore::SetShowTip, Saves::Always, Signals::Never },
    { "TipIndex", &GlobalState::TipIndex, &SettingsStore::SetTipIndex, Saves::Always, Signals::Never },
    { "WebPreviewRequested", &GlobalState::WebPreviewRequested, &SettingsStore::SetWebPreviewRequested, Saves::OnChange, Signals::OnChange },
    { "DialUpUserCount", &GlobalState::DialUpUserCount, &SettingsStore::SetDialUpUserCount, Saves::OnChange, Signals::Never },
    { "ConsoleSessionId", &GlobalState::ConsoleSessionId, &SettingsStore::SetConsoleSessionId, Saves::Always, Signals::Never },
    { "SoundRequest", &GlobalState::SoundRequest, &SettingsStore::SetSoundRequest, Saves::OnChange, Signals::Always },
    { "SoundSeconds", &GlobalState::SoundSeconds, &SettingsStore::SetSoundSeconds, Saves::OnChange, Signals::OnChange },
    { "AlarmBusyCount", &GlobalState::AlarmBusyCount, &SettingsStore::SetAlarmBusyCount, Saves::OnChange, Signals::OnChange },
    { "CamerasActive", &GlobalState::CamerasActive, &SettingsStore::SetCamerasActive, Saves::Always, Signals::Never },
    { "AdministratorLoggedIn", &GlobalState::AdministratorLoggedIn, &SettingsStore::SetAdministratorLoggedIn, Saves::Always, Signals::Never },
    { "ConsolePreviewRequested", &GlobalState::ConsolePreviewRequested, &SettingsStore::SetConsolePreviewRequested, Saves::OnChange, Signals::OnChange },
    { "UseUtc", &GlobalState::UseUtc, &SettingsStore::SetUseUtc, Saves::OnChange, Signals::Never },
    { "VersionNumber", &GlobalState::VersionNumber, &SettingsStore::SetVersionNumber, Saves::Always, Signals::Never },
    { "DetectorsEnabled", &GlobalState::DetectorsEnabled, &SettingsStore::SetDetectorsEnabled, Saves::OnChange, Signals::OnChange },
    { "UserLoggedIn", &GlobalState::UserLoggedIn, &SettingsStore::SetUserLoggedIn, Saves::OnChange, Signals::OnChange },
    { "EngineRunning", &GlobalState::EngineRunning, &SettingsStore::SetEngineRunning, Saves::OnChange, Signals::OnChange },
};

} // namespace

TEST_F(GlobalStateAccessTest, EachSetterSavesAndSignalsByItsRule)
{
    SettingsStore store;
    store.SetTipIndex(0); // the record exists from here on
    (void)signalled();
    for (const auto& c : kSetters) {
        SCOPED_TRACE(c.name);
        // Gives each row its own value, from 1000 for the first to 1018 for the last. None equals
        // a default such as 0, 1 or 64, so the first call is a real change, and none is negative,
        // so the counters do not clamp it.
        const int32_t value = 1000 + int32_t(&c - kSetters);

        auto before = stored();
        (store.*c.set)(value);
        EXPECT_NE(stored(), before) << "a changed value is saved";
        EXPECT_EQ(opened().*c.field, value);
        EXPECT_EQ(signalled(), c.signals != Signals::Never);

        before = stored();
        (store.*c.set)(value);
        // A repeated save is visible because sealing the same record again is expected to give
        // different bytes. With WebPreviewRequested at 1005 twice, the second call must leave the
        // bytes as they were; with TipIndex at 1004 they must differ.
        EXPECT_EQ(stored() != before, c.saves == Saves::Always) << "an unchanged value";
        EXPECT_EQ(opened().*c.field, value);
        EXPECT_EQ(signalled(), c.signals == Signals::Always) << "an unchanged value";
    }
}

TEST_F(GlobalStateAccessTest, AlarmStateSavesAndSignalsOnlyOnAChange)
{
    SettingsStore store;
    // No record is stored yet, so the change is measured against the default state, Idle.
    store.SetAlarmState(AlarmState::On);
    EXPECT_TRUE(signalled());
    EXPECT_EQ(opened().AlarmState, AlarmState::On);

    const auto before = stored();
    store.SetAlarmState(AlarmState::On);
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(signalled());
    EXPECT_EQ(SettingsStore().GetAlarmState(), AlarmState::On);
}

TEST_F(GlobalStateAccessTest, CountersMoveByOneAndNeverGoBelowZero)
{
    SettingsStore store;
    // TipIndex is saved even when unchanged, so this creates the record that the comparison below
    // needs.
    store.SetTipIndex(0);
    (void)signalled();

    // Decrements at 0 write nothing and signal nothing.
    auto before = stored();
    store.DecrementAlarmBusyCount();
    store.DecrementDialUpUserCount();
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(signalled());

    store.IncrementAlarmBusyCount();
    EXPECT_TRUE(signalled()) << "the engine leaves Alarm when the holds are gone";
    // The dial-up count follows the same steps as the alarm count but leaves the event alone, as
    // its row in kSetters says.
    store.IncrementDialUpUserCount();
    EXPECT_FALSE(signalled());
    EXPECT_EQ(opened().AlarmBusyCount, 1);
    EXPECT_EQ(opened().DialUpUserCount, 1);

    store.DecrementAlarmBusyCount();
    EXPECT_TRUE(signalled());
    store.DecrementDialUpUserCount();
    EXPECT_FALSE(signalled());
    EXPECT_EQ(store.GetAlarmBusyCount(), 0);
    EXPECT_EQ(store.GetDialUpUserCount(), 0);

    // A count set below 0 is kept at 0.
    store.SetAlarmBusyCount(-3);
    store.SetDialUpUserCount(-1);
    EXPECT_EQ(opened().AlarmBusyCount, 0);
    EXPECT_EQ(opened().DialUpUserCount, 0);
}

TEST_F(GlobalStateAccessTest, AFreshInstallationReadsTheDefaultsAndWritesNothing)
{
    SettingsStore store;
    EXPECT_EQ(store.GetAlarmState(), AlarmState::Idle);
    EXPECT_EQ(store.GetShowTip(), 1);
    EXPECT_EQ(store.GetVersionNumber(), 64);
    EXPECT_STREQ(store.Version(), "2.64.0.0");
    EXPECT_EQ(store.GetDetectorsEnabled(), 1);
    EXPECT_EQ(store.UseUtc(), 0);
    // The getters above must answer from defaults without storing them, so the record is still
    // absent afterwards.
    EXPECT_FALSE(value_exists(kGlobalStateSection, kGlobalStateValueName));
    EXPECT_FALSE(signalled());
}

// Fields read together come from one stored record, whatever this store
// had seen before.
TEST_F(GlobalStateAccessTest, TheWholeRecordIsReadAtOnceAsAnotherStoreLeftIt)
{
    SettingsStore reader;
    // This first read gives the reader a state that is out of date once the writer has saved; the
    // later read must not answer from it.
    EXPECT_EQ(reader.ReadGlobalState().WebPreviewRequested, 0);
    SettingsStore writer;
    writer.SetWebPreviewRequested(1);
    writer.SetConsolePreviewRequested(1);
    const GlobalState seen = reader.ReadGlobalState();
    EXPECT_EQ(seen.WebPreviewRequested, 1);
    EXPECT_EQ(seen.ConsolePreviewRequested, 1);
}

TEST_F(GlobalStateAccessTest, ASavedRecordKeepsEveryFieldAtItsOffset)
{
    SettingsStore store;
    store.SetAlarmState(AlarmState::Alarm);
    // The field has 32 bytes, from offset 232 up to DetectorsEnabled at 264, so 31 characters and
    // the zero fit and the text ends at "lon". VersionNumber stays at 64, because setting the text
    // does not touch it.
    store.SetVersion("2.70.1.5 and a text far too long for its field");
    store.SetEngineRunning(1);
    store.SetSoundRequest(kSoundEnterDelayStarted);
    store.IncrementDialUpUserCount();
    const uint8_t* identity = store.GetInstallationId();
    std::vector<uint8_t> id(identity, identity + kInstallationIdSize);

    // Read as plain bytes and checked at fixed offsets: going through the struct would still agree
    // with itself if a field moved, while records already stored would be misread.
    std::vector<uint8_t> raw(kGlobalStateSize);
    SettingsStore reader;
    ASSERT_EQ(reader.ReadValue(kGlobalStateSection, kGlobalStateValueName, raw, KeySetMode::Installation), kGlobalStateSize);
    // memcpy reads the four bytes without asking for alignment or breaking the aliasing rules.
    auto int_at = [&](size_t offset) {
        int32_t value;
        std::memcpy(&value, raw.data() + offset, 4);
        return value;
    };
    EXPECT_EQ(int_at(16), 1);   // ShowTip
    EXPECT_EQ(int_at(28), 1);   // DialUpUserCount
    EXPECT_EQ(int_at(116), 4);  // AlarmState
    EXPECT_EQ(int_at(192), 7);  // SoundRequest
    EXPECT_EQ(int_at(228), 64); // VersionNumber
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data() + 232)), "2.70.1.5 and a text far too lon")
        << "the text keeps its zero within its 32 bytes";
    EXPECT_EQ(int_at(264), 1); // DetectorsEnabled
    EXPECT_EQ(int_at(272), 1); // EngineRunning
    // The range is 64 bytes long, so the comparison also fixes the size of the identity.
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 128, raw.begin() + 192), id);
    // The year is a 16-bit number with its low byte first: 2009 would be stored as 0xD9 0x07, and
    // 0xD9 | 0x07 << 8 gives 2009 again.
    EXPECT_EQ(raw[68] | raw[69] << 8, store.GetCreationTime().year);
}

TEST_F(GlobalStateAccessTest, AnotherProcessSeesTheChangeAndItsWaiterWakes)
{
    auto child = kov::testing::ChildProcess::start(kov::testing::helper_path("state_waiter"), {});
    // The state must not change before the child has reported itself ready, or the test would not
    // show that a waiter was woken.
    ASSERT_EQ(child.read_line(), "ready");
    SettingsStore store;
    store.SetAlarmState(AlarmState::Alarm);
    EXPECT_EQ(child.read_line(), "state 4");
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(GlobalStateAccessTest, IncrementsFromSeveralProcessesAreNeverLost)
{
    constexpr int kProcesses = 4;
    constexpr int kEach = 15;
    std::vector<kov::testing::ChildProcess> children;
    // All children are started before any is waited for, so their updates can overlap.
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(kov::testing::ChildProcess::start(kov::testing::helper_path("state_counter"), { std::to_string(kEach) }));
    for (auto& child : children)
        EXPECT_EQ(child.wait(), 0);
    SettingsStore store;
    // Four processes with 15 increments each must give 60. If two of them read 7 and both wrote 8,
    // one step would be lost and the total would be 59, so reading, adding and saving have to be
    // one step across processes.
    EXPECT_EQ(store.GetAlarmBusyCount(), kProcesses * kEach);
    EXPECT_EQ(store.GetDialUpUserCount(), kProcesses * kEach);
}

// Reading the state, however often, writes nothing: neither the record nor
// the key set it is sealed with, nor anything else of the machine's settings.
TEST_F(GlobalStateAccessTest, AReadWritesNothingToTheRegistry)
{
    // These writes come before the snapshot, so that the record and its key set exist and the
    // reads have no cause to create them.
    SettingsStore writer;
    writer.SetAlarmState(AlarmState::On);
    writer.SetUseUtc(1);
    auto snapshot = [] {
        std::vector<std::vector<uint8_t>> values;
        for (int n = 1; n <= 7; ++n)
            values.push_back(raw_value(kGlobalStateSection, "Binary" + std::to_string(n)));
        return values;
    };
    const auto before = snapshot();
    // The file's size and modification time also reveal a write that leaves the seven values as
    // they were, such as one to another section or one that stores equal bytes.
    struct stat database_before {};
    const std::string database = machine().state_dir() + "/registry.db";
    ASSERT_EQ(::stat(database.c_str(), &database_before), 0);

    SettingsStore reader;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reader.GetAlarmState(), AlarmState::On);
        EXPECT_EQ(reader.UseUtc(), 1);
        EXPECT_EQ(reader.ReadGlobalState().AlarmState, AlarmState::On);
        EXPECT_EQ(SettingsStore().GetAlarmState(), AlarmState::On) << "a store's first read";
    }
    EXPECT_EQ(snapshot(), before);
    struct stat database_after {};
    ASSERT_EQ(::stat(database.c_str(), &database_after), 0);
    EXPECT_EQ(database_after.st_size, database_before.st_size);
    EXPECT_EQ(database_after.st_mtim.tv_sec, database_before.st_mtim.tv_sec);
    EXPECT_EQ(database_after.st_mtim.tv_nsec, database_before.st_mtim.tv_nsec);
}

// A store that has read the state sees every later write at its next read:
// another store's in this process, and another process's.
TEST_F(GlobalStateAccessTest, TheNextReadSeesAWriteFromAnywhere)
{
    SettingsStore reader;
    EXPECT_EQ(reader.GetAlarmBusyCount(), 0);
    EXPECT_EQ(reader.GetAlarmState(), AlarmState::Idle);

    SettingsStore().SetAlarmState(AlarmState::On);
    EXPECT_EQ(reader.GetAlarmState(), AlarmState::On);

    // The helper adds one to both counters in its own process. The state On must survive this,
    // which shows that it updates the stored record instead of writing one built from defaults.
    auto [status, output] = kov::testing::run_helper("state_counter", { "1" });
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(reader.GetAlarmBusyCount(), 1);
    EXPECT_EQ(reader.GetDialUpUserCount(), 1);
    EXPECT_EQ(reader.GetAlarmState(), AlarmState::On);

    // The reader's own write, then another's, each seen.
    reader.SetAlarmState(AlarmState::Alarm);
    EXPECT_EQ(reader.GetAlarmState(), AlarmState::Alarm);
    // The reader has just written Alarm itself, and must not keep answering with its own last
    // value.
    SettingsStore().SetAlarmState(AlarmState::Off);
    EXPECT_EQ(reader.GetAlarmState(), AlarmState::Off);
}
