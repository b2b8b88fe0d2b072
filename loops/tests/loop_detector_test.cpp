/*
 * Runs the detector against scripted serial ports and judges it by what Check() returns, by the
 * error and history logs, and by the open and close lines of the serial record. Saved loop records
 * and the wiring script are its input, so a test writes them before the detector reads them.
 * Check() is tried alone, when no group runs, and between StartDetect(1) and StartDetect(0), while
 * groups hold their ports. The serial record is not cleared within a test, so its counts are
 * running totals.
 */
#include "loops/loop_detector.h"

#include "loops/tests/loop_test_support.h"

#include <gtest/gtest.h>

using namespace kov;
using namespace kov::testing;

class LoopDetectorTest : public LoopMachineTest { };

TEST_F(LoopDetectorTest, CheckPassesOnlyWhenEveryEnabledLoopCanBeReadInItsNormalState)
{
    struct Case {
        const char* what;
        // Gets the fixture as a LoopDetectorTest&, through which the test body can reach only
        // public members. The helpers the set-ups call must therefore stay public in
        // LoopMachineTest.
        std::function<void(LoopDetectorTest&)> setup;
        int32_t result;
        const char* error;   // an error line Check leaves, or ""
        const char* history; // a history line, or ""
    };
    const std::vector<Case> cases {
        { "no record", [](LoopDetectorTest&) {}, 1, "", "" },
        { "all loops disabled",
            [](LoopDetectorTest& t) {
                // A fresh record has no enabled loop but counts its loops as normally closed. With
                // every input wired open, testing a disabled loop by mistake would turn the result
                // to 0.
                LoopSettings settings;
                settings.Save();
                t.wire("rts", "rts", "rts", "rts");
            },
            1, "", "" },
        { "an open switch", [](LoopDetectorTest& t) { t.configure(1, { { 0, LoopKind::Switch } }); t.wire("rts"); }, 1, "", "" },
        { "closed loops", [](LoopDetectorTest& t) { t.configure(1, { { 0 }, { 1, LoopKind::Emergency } }); }, 1, "", "" },
        { "a stuck loop",
            [](LoopDetectorTest& t) {
                // Loop 1 reads the second input, so the "low" below reaches "Back door" while loop
                // 0 stays closed.
                t.configure(1, { { 0 }, { 1, LoopKind::Normal, true, 0, 0, "Back door" } });
                t.wire("dtr", "low");
            },
            0, "", "Check Bad loop detector Back door" },
        { "a port that cannot open",
            [](LoopDetectorTest& t) {
                t.configure(1, { { 0 } });
                t.wire("dtr", "dtr", "dtr", "dtr", "open-fails");
            },
            0, "Can't open COM1", "" },
        { "a port listed under another name",
            [](LoopDetectorTest& t) { t.configure(1, { { 0 } }, "/dev/ttyUSB0"); }, 0, "Can't open COM1", "" },
        { "a record for a port that is not there", [](LoopDetectorTest& t) { t.configure(2, { { 0 } }); }, 0,
            "Can't open COM2", "" },
        { "a failing status read",
            [](LoopDetectorTest& t) {
                // Here the port opens and only the read fails, so the balance check at the end
                // also covers giving the port back after an error.
                t.configure(1, { { 0 } });
                t.wire("dtr", "dtr", "dtr", "dtr", "status-fails");
            },
            0, "Can't get loop status COM1", "" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // The set-ups save records for ports 1 and 2 only. A leftover "002" would bring its COM2
        // error into the next case.
        for (const char* subkey : { "001", "002" })
            store().DeleteSettingsSubkey(kSerialLoopList, subkey);
        std::filesystem::remove(folder("Data") + "/" + platform::kErrorLog);
        std::filesystem::remove(folder("Data") + "/" + platform::kHistoryLog);
        wire("dtr");
        set_state(AlarmState::Check);
        // Runs after the default wiring is written, so a case that wires nothing has closed
        // inputs.
        test.setup(*this);

        LoopDetector detector;
        EXPECT_EQ(detector.Check(), test.result);
        // An empty error string demands an empty error log, while an empty history string leaves
        // the history unchecked.
        if (*test.error) {
            EXPECT_NE(errors().find(test.error), std::string::npos) << errors();
        } else {
            EXPECT_EQ(errors(), "");
        }
        if (*test.history) {
            EXPECT_NE(history().find(test.history), std::string::npos) << history();
        }
        // The totals include earlier cases. As those were balanced, a difference here comes from
        // this case.
        EXPECT_EQ(count_of(record(), "open "), count_of(record(), "close ")) << "every port opened was closed";
    }
}

// Follows one port through a failure: opened by StartDetect(1), closed after the failed read,
// opened a second time by the next Check(), and closed again by StartDetect(0). That makes two
// opens and two closes.
TEST_F(LoopDetectorTest, RunningGroupsAreTestedAndAPortThatFailedIsOpenedAgain)
{
    configure(1, { { 0 } });
    LoopDetector detector;
    detector.StartDetect(1);
    ASSERT_EQ(detector.groups().size(), 1u);
    EXPECT_TRUE(cycles_pass(1));
    EXPECT_EQ(detector.Check(), 1);

    wire("dtr", "dtr", "dtr", "dtr", "status-fails");
    EXPECT_EQ(detector.Check(), 0) << "the status read fails during the check";
    // The close is waited for because it may come after Check() has returned.
    EXPECT_TRUE(eventually([&] { return count_of(record(), "close ") == 1; })) << "the group gave its port back";

    wire("dtr");
    EXPECT_EQ(detector.Check(), 1) << "usable again";
    EXPECT_EQ(count_of(record(), "open "), 2u);
    detector.StartDetect(0);
    EXPECT_EQ(count_of(record(), "close "), 2u);
}

TEST_F(LoopDetectorTest, StartingAgainWhileGroupsRunResetsThemAndOpensNoPortAgain)
{
    configure(1, { { 0 } });
    {
        LoopSettings disabled;
        disabled.SetPortNumber(2);
        disabled.SetEnabled(0, 0);
        disabled.Save();
    }
    LoopDetector detector;
    detector.StartDetect(1);
    EXPECT_EQ(detector.groups().size(), 1u) << "a record without an enabled loop makes no group";
    EXPECT_TRUE(detector.detecting());
    detector.StartDetect(1);
    // Two more cycles show that the group still polls after the second start, and the single open
    // below shows that it kept its port.
    EXPECT_TRUE(cycles_pass(2));
    EXPECT_EQ(count_of(record(), "open "), 1u) << record();
    detector.StartDetect(0);
    EXPECT_FALSE(detector.detecting());
    EXPECT_EQ(count_of(record(), "close "), 1u);
}

// Loading the entry "1" renames it to "001" while the detector is still walking the list. A walk
// that trusts its index could meet port 1 twice or step over port 2.
TEST_F(LoopDetectorTest, AnOldEntryMovedDuringTheWalkMakesOneGroup)
{
    {
        LoopRecord old = default_loop_record();
        old.Loops[0].Enabled = 1;
        // Written through the store because LoopSettings would save it under the three-digit name.
        store().WriteValue("SERIALLOOP\\1", "Binary1", record_bytes(old), KeySetMode::Installation);
        LoopSettings second;
        second.SetPortNumber(2);
        second.SetEnabled(0, 1);
        second.Save();
    }
    wire("dtr");
    // wire() writes a line for the first port only, and each script replaces the one before, so
    // both ports are listed here.
    write_script(std::string(kPort) + " dtr dtr dtr dtr\n/dev/ttyS1 dtr dtr dtr dtr\n");
    LoopDetector detector;
    detector.StartDetect(1);
    ASSERT_EQ(detector.groups().size(), 2u);
    EXPECT_EQ(detector.groups()[0]->port_number(), 1);
    EXPECT_EQ(detector.groups()[1]->port_number(), 2);
    detector.StartDetect(0);
}
