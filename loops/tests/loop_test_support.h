// A machine with scripted serial ports and a faster clock, and the records,
// states and files the loop tests set up and look at.
#pragma once

#include "foundation/global_state.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "loops/loop_settings.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <sys/stat.h>

namespace kov::testing {

// Stored as two flags: Switch sets the on/off switch flag, Emergency the emergency flag, and
// Normal neither.
enum class LoopKind { Normal, Emergency, Switch };

// Filled by position in the tests, as in { 1, LoopKind::Normal, true, 0, 0, "Back door" }, so a
// new field belongs at the end.
struct LoopSetup {
    // Counted from 0, in the order of wire()'s inputs: loop 2 reads the third, cts.
    int loop { 0 };
    LoopKind kind { LoopKind::Normal };
    bool normally_closed { true };
    int leave_seconds { 0 }; // 0: no leave time
    int enter_seconds { 0 }; // 0: no enter time
    std::string name {};     // "": the default
};

// Gives the tests a scripted port whose wiring can change while it is polled. The script carries
// the input, and the serial record, the logs and the folders carry what came of it.
class LoopMachineTest : public MachineTest {
protected:
    static constexpr char kPort[] = "/dev/ttyS0";

    void SetUp() override
    {
        MachineTest::SetUp();
        m_script = machine().root() + "/serial-script";
        m_record = machine().root() + "/serial-record";
        write_script(std::string(kPort) + " dtr dtr dtr dtr\n");
        // The profile needs the paths set above, and it is in place before the store and the event
        // are opened.
        machine().write_profile("serial_backend = scripted\nserial_script = " + m_script + "\nserial_record = "
            + m_record + "\ntime_scale = " + std::to_string(time_scale()) + "\n");
        m_store = std::make_unique<SettingsStore>();
        // Opened or created, so it does not matter whether the fixture or the code under test
        // comes first.
        auto event = platform::NamedEvent::open(kernel_object_name(kStateChangeEventName, KernelObjectKind::Event),
            platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok());
        m_state_event.emplace(std::move(*event));
    }

    // Called from SetUp() and not from a constructor, so an override in a derived fixture takes
    // effect.
    virtual int time_scale() const { return 5; }

public:
    // Used by the tests' tables of set-ups too.

    // Replaces the script whole, as an editor would.
    void write_script(const std::string& text)
    {
        // Written beside the script and then renamed over it, so a poll that reads at this moment
        // finds the old or the new text, never half of one.
        const std::string next = m_script + ".new";
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the rename. The mode set next lets a helper running as another user read the
        // script.
        std::ofstream(next, std::ios::trunc) << text;
        ::chmod(next.c_str(), 0644);
        std::filesystem::rename(next, m_script);
    }
    // The port's four inputs: "dtr" reads closed, "rts" open, "high" and
    // "low" are stuck.
    void wire(const std::string& dsr, const std::string& rlsd = "dtr", const std::string& cts = "dtr",
        const std::string& ring = "dtr", const std::string& words = "")
    {
        // The script has this one line afterwards, so words such as "status-fails" last only until
        // the next wire().
        write_script(std::string(kPort) + " " + dsr + " " + rlsd + " " + cts + " " + ring + " " + words + "\n");
    }

    // Saves a record in which only the loops listed are enabled. Several calls in one test build
    // on each other, since a new LoopSettings starts from what is stored for port 1.
    void configure(int port, std::initializer_list<LoopSetup> loops, const std::string& port_name = "")
    {
        LoopSettings settings;
        settings.SetPortNumber(port);
        settings.SetPortName(port_name);
        // Clears the flags an earlier call may have left in the stored record.
        for (int loop = 0; loop < kLoopsPerPort; ++loop) {
            settings.SetEnabled(loop, 0);
            settings.SetOnOffSwitch(loop, 0);
            settings.SetEmergency(loop, 0);
        }
        for (const auto& setup : loops) {
            settings.SetEnabled(setup.loop, 1);
            settings.SetOnOffSwitch(setup.loop, setup.kind == LoopKind::Switch);
            settings.SetEmergency(setup.loop, setup.kind == LoopKind::Emergency);
            settings.SetNormallyClosed(setup.loop, setup.normally_closed);
            // The stored flag has the opposite sense: 0 seconds sets it to 1, while 3 seconds
            // clears it and stores the 3.
            settings.SetNoLeaveTime(setup.loop, setup.leave_seconds == 0);
            settings.SetLeaveTime(setup.loop, setup.leave_seconds);
            settings.SetNoEnterTime(setup.loop, setup.enter_seconds == 0);
            settings.SetEnterTime(setup.loop, setup.enter_seconds);
            // Without a name the stored one stays: a Normal loop gets its present name again, and
            // the other kinds skip the call.
            if (!setup.name.empty() || setup.kind == LoopKind::Normal)
                settings.SetName(setup.loop, setup.name.empty() ? settings.GetName(setup.loop) : setup.name);
        }
        settings.Save();
    }

    // The event and the store are closed before the base takes down the machine they belong to.
    void TearDown() override
    {
        m_state_event.reset();
        m_store.reset();
        MachineTest::TearDown();
    }

    void set_state(AlarmState state) { m_store->SetAlarmState(state); }
    AlarmState state() { return m_store->GetAlarmState(); }
    SettingsStore& store() { return *m_store; }

    std::string folder(const char* relative) { return machine().install_root() + "/" + relative; }
    // The ".msg" files of a folder.
    size_t messages_in(const char* relative)
    {
        size_t count = 0;
        // With an error code a missing folder counts as empty and does not throw; some tests
        // delete the post box before they start.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder(relative), error)) {
            if (entry.path().extension() == ".msg")
                ++count;
        }
        return count;
    }
    std::vector<std::string> files_in(const char* relative)
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder(relative), error))
            names.push_back(entry.path().filename());
        // A directory is listed in no fixed order, so the names are sorted for comparison.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string history() { return read_file(folder("Data") + "/" + platform::kHistoryLog); }
    std::string errors() { return read_file(folder("Data") + "/" + platform::kErrorLog); }
    std::string record() { return read_file(m_record); }

    // Waits until the port has gone through `cycles` more poll cycles (each
    // ends with a line-state write in the record).
    bool cycles_pass(int cycles)
    {
        // Counts from the moment of the call: with 10 writes so far and 4 cycles asked for, it
        // waits for 14. The first of them may end a cycle begun before the call.
        const size_t start = count_of(record(), "set ");
        return eventually([&] { return count_of(record(), "set ") >= start + size_t(cycles); });
    }

    bool state_change_signalled() { return m_state_event->is_set(); }
    void clear_state_change() { (void)m_state_event->reset(); }

    std::string m_script;
    std::string m_record;
    // Created in SetUp() and not with the fixture, because the profile has to exist first.
    std::unique_ptr<SettingsStore> m_store;
    std::optional<platform::NamedEvent> m_state_event;
};

} // namespace kov::testing
