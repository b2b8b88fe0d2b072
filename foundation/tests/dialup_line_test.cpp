/*
 * Tests how several users share one dial-up link, in one process and across real ones. A connect
 * adds the holder to a user count in the settings store and then dials or joins a link that is
 * already up; a hang-up gives the use back, and the last one ends the link. The tests watch four
 * things: the count, the link file, the lock on the entry, and the record of actions left by a
 * scripted dialer. The connection record and the script must be in place before a line connects.
 */
#include "foundation/dialup_line.h"

#include "foundation/connection_settings.h"
#include "foundation/settings_store.h"
#include "platform/dialer.h"
#include "platform/file_names.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

using namespace kov;
using kov::testing::ChildProcess;
using kov::testing::eventually;
using kov::testing::helper_path;
using kov::testing::read_file;
using kov::testing::lines_of;

namespace {

constexpr char kEntry[] = "provider";
constexpr char kUser[] = "alarm-user";
constexpr char kPassword[] = "s3cret-word";
constexpr char kDomain[] = "isp-domain";

// Gives the record line expected for a finished dial, for example "dial provider alarm-user
// isp-domain 0". The code is the result the script set for the entry.
std::string dial_line(int code)
{
    return std::string("dial ") + kEntry + " " + kUser + " " + kDomain + " " + std::to_string(code);
}

} // namespace

// A machine whose dial-up entries come from a script, with the connection
// record set up for a modem unless a test says otherwise.
class DialUpLineTest : public kov::testing::MachineTest {
protected:
    // Virtual so that a derived fixture can change the value. SetUp runs after construction, so
    // its call reaches the override.
    virtual int time_scale() const { return 1; }

    void SetUp() override
    {
        // The base fixture comes first, since the paths below are built from the machine's root.
        // The script and profile follow, then the connection record, and last the store through
        // which the tests read the count.
        MachineTest::SetUp();
        m_base = machine().root();
        write_script(std::string(kEntry) + " 0\n");
        machine().write_profile("dialup_backend = scripted\ndialup_script = " + script_path() + "\ndialup_record = "
            + record_path() + "\ntime_scale = " + std::to_string(time_scale()) + "\n");
        configure(0, 1);
        m_store = std::make_unique<SettingsStore>();
    }
    void TearDown() override
    {
        // The store is closed before the base fixture takes down the machine it was opened on.
        m_store.reset();
        MachineTest::TearDown();
    }

    std::string script_path() const { return m_base + "/dialup-script"; }
    std::string record_path() const { return m_base + "/dialup-record"; }

    // Writes a new file beside the script and renames it over the old one, so a dialer that reads
    // at that moment gets a whole script, old or new. Helper processes may be running while a test
    // swaps it.
    void write_script(const std::string& text)
    {
        const std::string next = script_path() + ".new";
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the rename.
        std::ofstream(next, std::ios::trunc) << text;
        ::chmod(next.c_str(), 0644);
        std::filesystem::rename(next, script_path());
    }

    // Starts from a fresh settings object and does not load the stored one, so nothing set by an
    // earlier case carries over.
    void configure(int no_connection, int use_modem)
    {
        ConnectionSettings settings;
        settings.SetEntryName(kEntry);
        settings.SetNoConnection(no_connection);
        settings.SetUseModem(use_modem);
        settings.SetProviderUser(kUser);
        settings.SetProviderPassword(kPassword);
        settings.SetProviderDomain(kDomain);
        settings.Save();
    }

    std::string link_path() { return machine().runtime_dir() + "/dialup/kovra-" + kEntry + ".link"; }
    std::string lock_path() { return machine().runtime_dir() + "/dialup/kovra-" + kEntry + ".lock"; }
    bool link_up() { return std::filesystem::exists(link_path()); }
    std::vector<std::string> record() const { return lines_of(read_file(record_path())); }
    int32_t count() { return m_store->GetDialUpUserCount(); }
    std::string errors() { return read_file(machine().install_root() + "/Data/" + platform::kErrorLog); }

    // Whether some process holds the entry's lock (flock shows in /proc/locks
    // with the file's inode).
    bool entry_lock_held()
    {
        struct stat info;
        // If the lock file does not exist, no process can hold its lock.
        if (::stat(lock_path().c_str(), &info) != 0)
            return false;
        // The colon and the blank enclose the inode number, so that 12 does not match 112 or 123.
        const std::string inode = ":" + std::to_string(info.st_ino) + " ";
        for (const auto& line : lines_of(read_file("/proc/locks"))) {
            // The kernel marks a process that is still waiting for a lock with an arrow. Such
            // lines are passed over, as a waiter does not hold the lock.
            if (line.find("FLOCK") != std::string::npos && line.find("->") == std::string::npos
                && line.find(inode) != std::string::npos)
                return true;
        }
        return false;
    }

    // Starts a helper process that works through the steps in order. Tests read its answers line
    // by line, such as "connect 0", "go" once an awaited file exists, and "hangup", and so know
    // how far it has come.
    ChildProcess holder(const std::vector<std::string>& steps)
    {
        return ChildProcess::start(helper_path("dialup_holder"), steps);
    }
    std::string file(const std::string& name) const { return m_base + "/" + name; }
    void touch(const std::string& name) { std::ofstream(file(name)) << ""; }

    std::string m_base;
    std::unique_ptr<SettingsStore> m_store;
};

// ------------------------------------------------------------ one process

TEST_F(DialUpLineTest, EachHolderCountsOnceAndTheLastUserEndsTheLink)
{
    enum class Action { Connect, HangUp, Destroy };
    struct Step {
        int holder;
        Action action;
        int code; // Connect's result
        int32_t count_after;
    };
    struct Case {
        const char* what;
        std::string script;
        int no_connection;
        int use_modem;
        std::vector<Step> steps;
        std::vector<std::string> record;
        bool link_up_at_end;
    };
    const auto C = Action::Connect;
    const auto H = Action::HangUp;
    const auto D = Action::Destroy;
    const std::string modem = std::string(kEntry) + " 0\n";
    // The count follows holders, not calls: a second connect by the same holder leaves it at 1,
    // and a second hang-up leaves it at 0. A failed or timed-out dial still counts until its
    // hang-up, which records nothing as no link is up. Without a modem, or with no connection,
    // uses are counted but nothing is dialled.
    const std::vector<Case> cases {
        { "connect twice, then hang up", modem, 0, 1, { { 0, C, 0, 1 }, { 0, C, 0, 1 }, { 0, H, 0, 0 } },
            { dial_line(0), "hangup provider" }, false },
        { "hang up without a connect", modem, 0, 1, { { 0, H, 0, 0 } }, {}, false },
        { "hang up twice after one connect", modem, 0, 1, { { 0, C, 0, 1 }, { 0, H, 0, 0 }, { 0, H, 0, 0 } },
            { dial_line(0), "hangup provider" }, false },
        { "a dial that fails, then hang up", std::string(kEntry) + " 8\n", 0, 1, { { 0, C, 8, 1 }, { 0, H, 0, 0 } },
            { dial_line(8) }, false },
        { "a dial that times out, then hang up", std::string(kEntry) + " 0 stalls\n", 0, 1,
            { { 0, C, platform::kDialTimedOut, 1 }, { 0, H, 0, 0 } }, { "timeout provider" }, false },
        { "a modem link kept while a holder uses it", modem, 0, 1, { { 0, C, 0, 1 } }, { dial_line(0) }, true },
        { "two holders: the dialler releases first", modem, 0, 1,
            { { 0, C, 0, 1 }, { 1, C, 0, 2 }, { 0, H, 0, 1 }, { 1, H, 0, 0 } },
            { dial_line(0), "join provider", "hangup provider" }, false },
        { "a holder destroyed while it holds a use", modem, 0, 1, { { 0, C, 0, 1 }, { 0, D, 0, 0 } },
            { dial_line(0), "hangup provider" }, false },
        { "a local network", modem, 0, 0, { { 0, C, 0, 1 }, { 0, C, 0, 1 }, { 0, H, 0, 0 } }, {}, false },
        { "no connection", modem, 1, 1, { { 0, C, 0, 1 }, { 0, H, 0, 0 } }, {}, false },
        { "no connection, destroyed", modem, 1, 0, { { 0, C, 0, 1 }, { 0, D, 0, 0 } }, {}, false },
    };

    // The stalling case has a timeout of 30 seconds, which the fake clock keeps from being spent
    // in real time.
    platform::FakeClock clock;
    platform::set_clock_for_testing(&clock);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        write_script(test.script);
        configure(test.no_connection, test.use_modem);
        std::filesystem::remove(record_path());
        // The cases share one machine, so the record and the count are put back to their starting
        // state for each.
        m_store->SetDialUpUserCount(0);

        std::vector<std::unique_ptr<DialUpLine>> holders;
        holders.push_back(std::make_unique<DialUpLine>());
        holders.push_back(std::make_unique<DialUpLine>());
        for (size_t at = 0; at < test.steps.size(); ++at) {
            const Step& step = test.steps[at];
            SCOPED_TRACE("step " + std::to_string(at));
            // A reference to the owning pointer, so that the Destroy action can end the holder in
            // place and its destructor gives back the use.
            auto& holder = holders[size_t(step.holder)];
            if (step.action == Action::Connect)
                EXPECT_EQ(holder->Connect(nullptr, std::chrono::seconds(30)), step.code);
            else if (step.action == Action::HangUp)
                holder->HangUp();
            else
                holder.reset();
            EXPECT_EQ(count(), step.count_after);
        }
        EXPECT_EQ(record(), test.record);
        EXPECT_EQ(link_up(), test.link_up_at_end);
        EXPECT_EQ(read_file(record_path()).find(kPassword), std::string::npos) << "the password is never recorded";
        // Holders that still have a use give it back here, after the checks, so their hang-up does
        // not show in the record just compared. The fake clock is still in place at this point.
        holders.clear();
        std::filesystem::remove(link_path());
    }
    // The clock is a local object, so the pointer to it must be withdrawn before the function
    // returns. The checks above do not leave the function early, so this line is reached.
    platform::set_clock_for_testing(nullptr);
}

// The count goes 1 for the failed dial, 2 for the good one, then back to 1 when the holder that
// dialled leaves. The link stays up until the failed holder gives up its use, and that holder then
// ends a link it never dialled.
TEST_F(DialUpLineTest, AHolderWhoseDialFailedEndsTheLinkOfAnotherWhenItIsTheLastUser)
{
    write_script(std::string(kEntry) + " 8\n");
    DialUpLine failed;
    EXPECT_EQ(failed.Connect(nullptr, std::chrono::seconds(5)), 8);
    write_script(std::string(kEntry) + " 0\n");
    DialUpLine dialled;
    EXPECT_EQ(dialled.Connect(nullptr, std::chrono::seconds(5)), 0);
    EXPECT_EQ(count(), 2);
    dialled.HangUp();
    EXPECT_TRUE(link_up());
    failed.HangUp();
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(link_up()) << "no user is left on the line";
    EXPECT_EQ(record(), (std::vector<std::string> { dial_line(8), dial_line(0), "hangup provider" }));
}

TEST_F(DialUpLineTest, AnEntryNameThatIsNoEntryDialsNothing)
{
    const std::string too_long(40, 'a');
    // The script does list the ill-formed names, so their refusal comes from the form of the name.
    // "absent" is well formed but has no line here.
    write_script("../x 0\n.hidden 0\n" + too_long + " 0\n" + kEntry + " 0\n");
    for (const std::string name : { "../x", "", ".hidden", too_long.c_str(), "absent" }) {
        SCOPED_TRACE(name);
        // Loading first keeps the modem settings and the user data, so the entry name is the one
        // thing that changes.
        ConnectionSettings settings;
        settings.Load();
        // The record keeps 31 characters: the long name is given to the
        // dialer directly as well.
        settings.SetEntryName(name);
        settings.Save();
        DialUpLine line;
        EXPECT_EQ(line.Connect(nullptr, std::chrono::seconds(5)), platform::kDialNoSuchEntry);
        // Even a connect that finds no entry counts as a use, so it needs a hang-up like any
        // other.
        EXPECT_EQ(count(), 1);
        line.HangUp();
        EXPECT_EQ(count(), 0);
        EXPECT_EQ(platform::dialer().Dial(name, {}, { .run = nullptr, .timeout = std::chrono::seconds(5) }).code,
            platform::kDialNoSuchEntry);
    }
    EXPECT_EQ(platform::dialer().ListEntries(), std::vector<std::string> { kEntry });
    EXPECT_EQ(record(), std::vector<std::string> {});
    const std::string folder = machine().runtime_dir() + "/dialup";
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder)) << "no lock, no link";
}

TEST_F(DialUpLineTest, AScriptOthersMayWriteListsNothingAndAChangedScriptIsReadAgain)
{
    EXPECT_EQ(platform::dialer().ListEntries(), std::vector<std::string> { kEntry });
    ::chmod(script_path().c_str(), 0666);
    EXPECT_EQ(platform::dialer().ListEntries(), std::vector<std::string> {});
    DialUpLine line;
    EXPECT_EQ(line.Connect(nullptr, std::chrono::seconds(5)), platform::kDialNoSuchEntry);
    line.HangUp();

    // Rewriting the script also gives it back mode 0644. The comment line and the line whose code
    // is not a number are dropped, leaving two entries in file order.
    write_script("other 0\n" + std::string(kEntry) + " 19\n# a comment\nbroken x\n");
    EXPECT_EQ(platform::dialer().ListEntries(), (std::vector<std::string> { "other", kEntry }));
    EXPECT_EQ(line.Connect(nullptr, std::chrono::seconds(5)), 19);
    line.HangUp();
    // The earlier connect, refused because of the script's mode, leaves no line. Just the dial
    // that ended with code 19 is recorded.
    EXPECT_EQ(record(), std::vector<std::string> { dial_line(19) });
}

// ------------------------------------------------------- real processes

class SharedDialUpLineTest : public DialUpLineTest {
protected:
    // A larger scale than the base fixture's goes into the profile for the tests that run real
    // processes.
    int time_scale() const override { return 10; }
};

TEST_F(SharedDialUpLineTest, TheLinkEndsOnlyAtTheLastReleaseWhoeverDialled)
{
    for (const bool dialler_first : { true, false }) {
        SCOPED_TRACE(dialler_first ? "the dialler releases first" : "the dialler releases last");
        std::filesystem::remove(record_path());
        for (const char* name : { "release-a", "release-b" })
            std::filesystem::remove(file(name));

        auto dialler = holder({ "connect", "await", file("release-a"), "hangup" });
        // Waiting for this answer before starting the joiner settles who dials and who joins;
        // otherwise the order of the record would be open.
        ASSERT_EQ(dialler.read_line(), "connect 0");
        auto joiner = holder({ "connect", "await", file("release-b"), "hangup" });
        ASSERT_EQ(joiner.read_line(), "connect 0");
        EXPECT_EQ(count(), 2);
        EXPECT_EQ(record(), (std::vector<std::string> { dial_line(0), "join provider" }));

        // The roles are swapped by reference, so the same checks run whether the dialler or the
        // joiner leaves first.
        auto& first = dialler_first ? dialler : joiner;
        auto& last = dialler_first ? joiner : dialler;
        touch(dialler_first ? "release-a" : "release-b");
        EXPECT_EQ(first.read_line(), "go");
        EXPECT_EQ(first.read_line(), "hangup");
        EXPECT_EQ(first.wait(), 0);
        EXPECT_EQ(count(), 1);
        EXPECT_TRUE(link_up()) << "the other holder still uses the line";

        touch(dialler_first ? "release-b" : "release-a");
        EXPECT_EQ(last.read_line(), "go");
        EXPECT_EQ(last.read_line(), "hangup");
        EXPECT_EQ(last.wait(), 0);
        EXPECT_EQ(count(), 0);
        EXPECT_FALSE(link_up());
        EXPECT_EQ(record(), (std::vector<std::string> { dial_line(0), "join provider", "hangup provider" }));
    }
}

TEST_F(SharedDialUpLineTest, ASecondDiallerWaitsForTheFirstAndJoinsItsLink)
{
    write_script(std::string(kEntry) + " 0 delay=30000\n");
    auto first = holder({ "connect", "await", file("release"), "hangup" });
    ASSERT_TRUE(eventually([&] { return entry_lock_held(); })) << "the first dial is under way";
    // This process has no hangup step. The final count of 0 shows that its use was given back when
    // it ended, and the link outlives it.
    auto second = holder({ "connect" });
    EXPECT_EQ(first.read_line(), "connect 0");
    EXPECT_EQ(second.read_line(), "connect 0");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(link_up()) << "the first holder still uses the line";
    touch("release");
    EXPECT_EQ(first.read_line(), "go");
    EXPECT_EQ(first.read_line(), "hangup");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(record(), (std::vector<std::string> { dial_line(0), "join provider", "hangup provider" }));
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(link_up());
}

TEST_F(SharedDialUpLineTest, AConnectDuringASlowHangUpDialsAnewAfterIt)
{
    write_script(std::string(kEntry) + " 0 hangup-delay=4000\n");
    auto leaving = holder({ "connect", "await", file("release"), "hangup" });
    ASSERT_EQ(leaving.read_line(), "connect 0");
    touch("release");
    // A count of 0 with the lock still held shows the order inside a hang-up: the use is given
    // back first, then the link is ended under the lock. A newcomer in that gap must wait for the
    // lock and not join the dying link.
    ASSERT_TRUE(eventually([&] { return count() == 0 && entry_lock_held(); })) << "the link is being ended";
    auto coming = holder({ "connect", "await", file("release-coming"), "hangup" });
    EXPECT_EQ(coming.read_line(), "connect 0");
    EXPECT_TRUE(link_up()) << "its own link, dialled after the other ended";
    touch("release-coming");
    EXPECT_EQ(coming.read_line(), "go");
    EXPECT_EQ(coming.read_line(), "hangup");
    EXPECT_EQ(coming.wait(), 0);
    EXPECT_EQ(leaving.wait(), 0);
    // A "join provider" line here would mean that the newcomer had taken over the old link. Two
    // full pairs show a dial of its own.
    EXPECT_EQ(record(),
        (std::vector<std::string> { dial_line(0), "hangup provider", dial_line(0), "hangup provider" }));
    EXPECT_EQ(count(), 0);
}

TEST_F(SharedDialUpLineTest, ACancelledOrTimedOutDialLeavesNoLinkAndACountItsHangUpGivesBack)
{
    write_script(std::string(kEntry) + " 0 stalls\n");
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        bool cancel;
        int code;
        const char* line;
    };
    const std::vector<Case> cases {
        { "cancelled", { "connect-until", file("cancel"), "600000", "await", file("release"), "hangup" }, true,
            platform::kDialCancelled, "cancel provider" },
        { "timed out", { "connect", "10000", "await", file("release"), "hangup" }, false, platform::kDialTimedOut,
            "timeout provider" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::filesystem::remove(record_path());
        std::filesystem::remove(file("cancel"));
        std::filesystem::remove(file("release"));
        auto dialling = holder(test.steps);
        if (test.cancel) {
            ASSERT_TRUE(eventually([&] { return entry_lock_held(); })) << "the dial is under way";
            // The use is counted before the dial has a result, so other holders see it while the
            // dial is still under way.
            EXPECT_EQ(count(), 1);
            touch("cancel");
        }
        EXPECT_EQ(dialling.read_line(), "connect " + std::to_string(test.code));
        EXPECT_FALSE(link_up());
        EXPECT_FALSE(entry_lock_held()) << "the dial holds nothing when it returns";
        EXPECT_EQ(count(), 1);
        touch("release");
        EXPECT_EQ(dialling.read_line(), "go");
        EXPECT_EQ(dialling.read_line(), "hangup");
        EXPECT_EQ(dialling.wait(), 0);
        EXPECT_EQ(count(), 0);
        // One line for the ended dial and no hang-up line, as the later hangup step had no link to
        // end.
        EXPECT_EQ(record(), std::vector<std::string> { test.line });
    }
}

TEST_F(SharedDialUpLineTest, AHangUpGivesUpOnABusyEntryAndTheDiallerEndsTheLinkLater)
{
    auto leaving = holder({ "connect", "await", file("release-a"), "hangup" });
    ASSERT_EQ(leaving.read_line(), "connect 0");
    // The line drops; the next dial of the entry takes long.
    std::filesystem::remove(link_path());
    write_script(std::string(kEntry) + " 0 delay=60000\n");
    auto dialling = holder({ "connect", "await", file("release-b"), "hangup" });
    // Both conditions are needed: the count shows that the second holder has registered, the lock
    // that its dial now blocks the entry.
    ASSERT_TRUE(eventually([&] { return count() == 2 && entry_lock_held(); })) << "the second dial is under way";

    touch("release-a");
    // This hang-up cannot get the lock while the other dial runs. It stops waiting, lowers the
    // count from 2 to 1 and notes in the error log that it did not end a link.
    EXPECT_EQ(leaving.read_line(), "go");
    EXPECT_EQ(leaving.read_line(), "hangup");
    EXPECT_EQ(leaving.wait(), 0);
    EXPECT_EQ(count(), 1) << "the use is given back without the lock";
    EXPECT_NE(errors().find("was released without a hang-up"), std::string::npos) << errors();

    EXPECT_EQ(dialling.read_line(), "connect 0");
    EXPECT_TRUE(link_up());
    touch("release-b");
    EXPECT_EQ(dialling.read_line(), "go");
    EXPECT_EQ(dialling.read_line(), "hangup");
    EXPECT_EQ(dialling.wait(), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(link_up());
    // The second connect found no link file and so dialled instead of joining. Two dials have one
    // hang-up, made by the second holder as the last user.
    EXPECT_EQ(record(), (std::vector<std::string> { dial_line(0), dial_line(0), "hangup provider" }));
}
