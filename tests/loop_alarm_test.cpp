// The loop alarm end to end: the real engine program holds the loop module,
// whose one port is scripted. An on/off switch arms the system, a detector
// loop raises the alarm after its enter delay, an emergency switch raises it
// while disarmed, and the loops setup window makes the engine let the port go.
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "loops/loop_settings.h"
#include "tests/support/engine_harness.h"
#include "tests/support/window_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace kov;
using namespace kov::testing;
namespace fs = std::filesystem;

namespace {

constexpr char kPort[] = "/dev/ttyS0";
constexpr char kLoopsSetupTitle[] = "Loops setup - Please press F1 for help";

class LoopAlarmEndToEnd : public EngineEndToEnd {
protected:
    void SetUp() override
    {
        EngineEndToEnd::SetUp();
        if (IsSkipped())
            return;
        m_script = machine().root() + "/serial-script";
        m_record = machine().root() + "/serial-record";
        wire("dtr", "dtr", "dtr");
        machine().write_profile("time_scale = 10\nserial_backend = scripted\nserial_script = " + m_script
            + "\nserial_record = " + m_record + "\n");
        // Only the camera module (with no camera its check passes) and the
        // loop module answer the engine.
        keep_only_modules({ "kovcamnew", "kovloop" });

        LoopSettings settings;
        settings.SetEnabled(0, 1); // a detector: no leave time, a short enter time
        settings.SetNoLeaveTime(0, 1);
        settings.SetNoEnterTime(0, 0);
        settings.SetEnterTime(0, 5);
        settings.SetName(0, "Front door");
        settings.SetEnabled(1, 1);
        settings.SetEmergency(1, 1);
        settings.SetName(1, "Panic button");
        settings.SetEnabled(2, 1);
        settings.SetOnOffSwitch(2, 1);
        settings.Save();
        SettingsStore().SetDetectorsEnabled(1);
    }

    // DSR (the detector), carrier detect (the emergency switch), CTS (the
    // on/off switch): "dtr" reads closed, "rts" open.
    void wire(const char* detector, const char* emergency, const char* on_off)
    {
        const std::string next = m_script + ".new";
        std::ofstream(next, std::ios::trunc)
            << kPort << " " << detector << " " << emergency << " " << on_off << " dtr\n";
        ::chmod(next.c_str(), 0644);
        fs::rename(next, m_script);
    }

    std::string record() { return read_file(m_record); }
    size_t messages() { return count_of(what_happened(), ".msg\n"); }

    std::string m_script;
    std::string m_record;
    size_t m_opens { 0 };
};

} // namespace

TEST_F(LoopAlarmEndToEnd, TheSwitchArmsTheLoopsRaiseAlarmsAndTheSetupWindowGetsThePort)
{
    start_engine();
    ASSERT_TRUE(eventually([&] { return count_of(record(), "open /dev/ttyS0") == 1; })) << what_happened();
    // The switch's first readings are its reference.
    ASSERT_TRUE(eventually([&] { return count_of(record(), "set /dev/ttyS0") >= 4; }));

    // The on/off switch arms: Idle, Check, On.
    wire("dtr", "dtr", "rts");
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    EXPECT_NE(history().find("State CHECK"), std::string::npos);

    // The detector opens: the enter sound, then one message and Alarm.
    wire("rts", "dtr", "rts");
    EXPECT_TRUE(eventually([&] { return SettingsStore().GetSoundRequest() == kSoundEnterDelayStarted; }));
    ASSERT_TRUE(reaches(AlarmState::Alarm)) << what_happened();
    EXPECT_TRUE(eventually([&] { return history().find("Alarm loop detector Front door") != std::string::npos; }));
    wire("dtr", "dtr", "rts");
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    EXPECT_EQ(count_of(history(), "Alarm loop detector Front door"), 1u) << history();

    // The switch disarms (no console window: Idle); the emergency switch
    // raises the alarm all the same.
    wire("dtr", "dtr", "dtr");
    ASSERT_TRUE(reaches(AlarmState::Idle)) << what_happened();
    wire("dtr", "rts", "dtr");
    ASSERT_TRUE(reaches(AlarmState::Alarm)) << what_happened();
    EXPECT_TRUE(eventually([&] { return history().find("Alarm loop detector Panic button") != std::string::npos; }));
    wire("dtr", "dtr", "dtr");

    // The loops setup window: the engine lets the port go and says so.
    {
        RecordingWindow dialog;
        WindowThread window(kLoopsSetupTitle, dialog);
        ASSERT_TRUE(window.registered);
        EXPECT_TRUE(eventually([&] { return dialog.count > 0; }));
        EXPECT_EQ(dialog.last_code, 21u);
        EXPECT_EQ(dialog.last_data.size(), sizeof(int32_t));
        const std::string released = record();
        EXPECT_EQ(count_of(released, "open /dev/ttyS0"), count_of(released, "close /dev/ttyS0")) << released;
        EXPECT_NE(released.rfind("restore /dev/ttyS0"), std::string::npos);
        m_opens = count_of(released, "open /dev/ttyS0");
    }
    EXPECT_TRUE(eventually([&] { return count_of(record(), "open /dev/ttyS0") == m_opens + 1; })) << record();
}
