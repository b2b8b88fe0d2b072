// The sound and the user's programs end to end: the real engine program with
// the real sound and programs modules on the "null" sound device, a sound
// record and a program for state Alarm. The tray's emergency raises the
// alarm, the siren holds it for its alarm time, the program runs once for
// the entry; a failed arming plays the bad sound, which stops by itself.
#include "foundation/module_ids.h"
#include "outputs/programs/program_record.h"
#include "outputs/sound/sound_settings.h"
#include "platform/file_names.h"
#include "tests/support/engine_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace kov;
using namespace kov::testing;
namespace fs = std::filesystem;

namespace {

class SoundProgramEndToEnd : public EngineEndToEnd {
protected:
    // `modules`: the built modules that stay registered.
    void prepare(const std::set<std::string>& modules)
    {
        m_record = machine().root() + "/sound-record";
        // The siren's 150 s outlast the engine's own 120 s hold. The scale
        // leaves the camera check (10 s) time on a loaded machine.
        machine().write_profile("time_scale = 5\nsound_device = null\nsound_record = " + m_record + "\n");
        keep_only_modules(modules);

        const std::string data = machine().install_root() + "/" + platform::kDataFolder;
        fs::create_directories(data);
        for (const char* sound : { platform::kSirenSound, platform::kBadSound, platform::kAlertSound, platform::kDingSound })
            fs::copy_file(std::string(KOVRA_SOURCE_DIR) + "/outputs/sound/data/" + sound, data + "/" + sound,
                fs::copy_options::overwrite_existing);
        SoundSettings().SetAlarmTime(150);

        m_program = machine().root() + "/alarm program";
        fs::create_symlink(helper_path("program_witness"), m_program);
        ProgramRecord program;
        program.SetNumber(0);
        program.SetTarget(m_program);
        program.SetOptions("\"entered alarm\"");
        program.SetState(int32_t(AlarmState::Alarm));
        program.Save();
    }

    std::string record() { return read_file(m_record); }
    std::string data_file(const char* name) { return machine().install_root() + "/" + platform::kDataFolder + "/" + name; }

    std::string m_record;
    std::string m_program;
};

} // namespace

TEST_F(SoundProgramEndToEnd, TheSirenHoldsTheEmergencyAlarmAndTheAlarmProgramRunsOnce)
{
    prepare({ platform::kCameraModule, platform::kSoundModule, platform::kProgramModule });
    start_engine();
    arm();
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();

    ASSERT_TRUE(create_and_signal(kEngineEventNames[static_cast<size_t>(EngineEvent::SetEmergency)]).ok());
    ASSERT_TRUE(reaches(AlarmState::Alarm)) << what_happened();
    const std::string siren = "play " + data_file(platform::kSirenSound) + " loop\n";
    EXPECT_TRUE(eventually([&] { return record().find(siren) != std::string::npos; })) << record();
    // The engine's hold and the siren's.
    EXPECT_TRUE(eventually([&] { return SettingsStore().GetAlarmBusyCount() == 2; }));
    // The modules' dialogs live in companions the engine never loads.
    const std::string maps = read_file("/proc/" + std::to_string(m_engine.pid()) + "/maps");
    EXPECT_NE(maps.find("kovsound.so"), std::string::npos) << "the siren's module is loaded";
    EXPECT_EQ(maps.find("libQt6"), std::string::npos);
    EXPECT_EQ(maps.find("_ui.so"), std::string::npos);

    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    // The siren's own end, then the On entry's stop.
    EXPECT_TRUE(eventually([&] {
        const std::string text = record();
        const size_t played = text.find(siren);
        return played != std::string::npos && count_of(text.substr(played), "stop\n") >= 2;
    })) << record();
    ASSERT_TRUE(eventually([&] { return fs::exists(m_program + ".log"); }));
    EXPECT_EQ(count_of(read_file(m_program + ".log"), "[entered alarm]\n"), 1u) << read_file(m_program + ".log");
}

TEST_F(SoundProgramEndToEnd, AFailedArmingPlaysTheBadSoundWhichStopsByItself)
{
    // Without the camera module the check fails.
    prepare({ platform::kSoundModule, platform::kProgramModule });
    start_engine();
    arm();
    ASSERT_TRUE(reaches(AlarmState::False)) << what_happened();
    const std::string bad = "play " + data_file(platform::kBadSound) + " loop\n";
    EXPECT_TRUE(eventually([&] {
        const std::string text = record();
        const size_t played = text.find(bad);
        return played != std::string::npos && text.find("stop\n", played) != std::string::npos;
    })) << record();
    EXPECT_EQ(state(), AlarmState::False) << "the stop came from the sound's own timer";
    EXPECT_FALSE(fs::exists(m_program + ".log")) << "no program is chosen for False";
}
