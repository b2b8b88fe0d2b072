/*
 * Tests the WAVE parser on bytes built in memory and the ALSA wave player on the null device,
 * alone and under a SoundPlayer. The malformed files, many of them one good file with a single
 * thing damaged, go first to the parser and then, written to disk, to a player that uses them as
 * its siren. The sound record shows what the wave player was asked to do, even where nothing could
 * be played.
 */
#include "platform/wave_player.h"

#include "foundation/global_state.h"
#include "outputs/sound/sound_player.h"
#include "outputs/sound/tests/sound_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace kov;
using namespace kov::testing;

namespace {

// Writes the low byte first, as RIFF files store their numbers, whatever the machine's own order:
// 8000 (0x1F40) becomes 40 1F 00 00. The bytes must already exist in the vector.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value)
{
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}

// A good 16-bit stereo file of `frames` frames at 8000 frames a second.
std::vector<uint8_t> good_wave(size_t frames = 800)
{
    // Two channels of two bytes make 4 bytes a frame, so 800 frames give 3200 data bytes after the
    // 44 of the header. The RIFF size leaves out the file's first 8 bytes: 36 + 3200 = 3236.
    const size_t data = frames * 4;
    std::vector<uint8_t> bytes(44 + data);
    std::memcpy(bytes.data(), "RIFF", 4);
    put32(bytes, 4, uint32_t(36 + data));
    std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
    put32(bytes, 16, 16);
    // Format tag 1 is PCM. After it come the channels, the frames a second, the bytes a second
    // (8000 * 4 = 32000), the bytes a frame and the bits a sample.
    put16(bytes, 20, 1);
    put16(bytes, 22, 2);
    put32(bytes, 24, 8000);
    put32(bytes, 28, 8000 * 4);
    put16(bytes, 32, 4);
    put16(bytes, 34, 16);
    std::memcpy(bytes.data() + 36, "data", 4);
    put32(bytes, 40, uint32_t(data));
    for (size_t i = 44; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    return bytes;
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> (*make)();
};

const MalformedCase kMalformed[] = {
    { "NoHeader", [] { return std::vector<uint8_t>(100, 'x'); } },
    { "Empty", [] { return std::vector<uint8_t>(); } },
    { "DataChunkCutShort", [] {
         auto bytes = good_wave();
         bytes.resize(bytes.size() - 100);
         // The RIFF size is made to fit the shortened file, 3244 - 100 - 8 = 3136, so that only
         // the data chunk, still claiming 3200 bytes, is wrong.
         put32(bytes, 4, uint32_t(bytes.size() - 8));
         return bytes;
     } },
    { "NotPcm", [] {
         auto bytes = good_wave();
         // Tag 3 stands for floating-point samples.
         put16(bytes, 20, 3);
         return bytes;
     } },
    { "ZeroChannels", [] {
         auto bytes = good_wave();
         put16(bytes, 22, 0);
         return bytes;
     } },
    { "TwentyFourBits", [] {
         auto bytes = good_wave();
         put16(bytes, 34, 24);
         return bytes;
     } },
    { "SizeFieldLargerThanTheFile", [] {
         auto bytes = good_wave();
         put32(bytes, 4, 0xfffffff0u);
         return bytes;
     } },
    { "NoSamples", [] { return good_wave(0); } },
    { "NoDataChunk", [] {
         auto bytes = good_wave();
         // The first 36 bytes are the RIFF header (12) and the whole format chunk (24). The size
         // 28 fits them, so the absent data chunk is the only defect.
         bytes.resize(36);
         put32(bytes, 4, 28);
         return bytes;
     } },
};

class MalformedWaveTest : public SoundMachineTest, public ::testing::WithParamInterface<MalformedCase> { };

} // namespace

TEST(WaveParseTest, AGoodFileGivesItsFormatAndSamples)
{
    auto sound = platform::parse_wave(good_wave());
    ASSERT_TRUE(sound.ok()) << sound.error().message;
    EXPECT_EQ(sound->format.channels, 2);
    EXPECT_EQ(sound->format.rate, 8000);
    EXPECT_EQ(sound->format.bits, 16);
    // Counted in bytes, 800 frames * 4, not in frames.
    EXPECT_EQ(sound->samples.size(), 3200u);
}

TEST(WaveParseTest, TheInstallationsSoundsAreGood)
{
    for (const char* name : { "Alert.wav", "Ding.wav", "Bad.wav", "Siren.wav" }) {
        auto sound = platform::read_wave_file(std::string(KOVRA_SOUND_DATA_DIR) + "/" + name);
        ASSERT_TRUE(sound.ok()) << name << ": " << sound.error().message;
        // The good file above has 16 bits a sample and these have 8, so the parser must accept
        // both.
        EXPECT_EQ(sound->format.bits, 8) << name;
    }
}

TEST_P(MalformedWaveTest, PlaysNothingLogsOneLineAndStillReleasesTheHold)
{
    auto bytes = GetParam().make();
    auto parsed = platform::parse_wave(bytes);
    EXPECT_FALSE(parsed.ok());

    const std::string file = machine().root() + "/broken.wav";
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the player opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    SettingsStore store;
    store.SetAlarmState(AlarmState::Alarm);
    store.SetAlarmBusyCount(1);
    SoundSettings().SetAlarmFile(file);

    auto gate = std::make_shared<GatedPace::Gate>();
    SoundPlayer player(platform::make_wave_player(), std::make_unique<GatedPace>(gate));
    player.StartAlarm();
    EXPECT_TRUE(player.playing(Sound::Alarm)) << "the siren counts as started";
    EXPECT_EQ(store.GetAlarmBusyCount(), 2);
    EXPECT_EQ(count_of(error_log(), "Sound: "), 1u) << error_log();
    EXPECT_NE(error_log().find("broken.wav"), std::string::npos);

    GatedPace::run_out(*gate);
    ASSERT_TRUE(eventually([&] { return !player.timer_running(); }));
    // The siren took its hold, 1 to 2, although its file cannot be played; the timer still has to
    // run and bring the count back to 1.
    EXPECT_EQ(store.GetAlarmBusyCount(), 1);
    EXPECT_EQ(read_file(sound_record()), "play " + file + " loop\nstop\n");
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedWaveTest, ::testing::ValuesIn(kMalformed),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

class AlsaWavePlayerTest : public SoundMachineTest { };

TEST_F(AlsaWavePlayerTest, LoopsAFileOnTheNullDeviceUntilStopped)
{
    const std::string file = std::string(KOVRA_SOUND_DATA_DIR) + "/Siren.wav";
    auto player = platform::make_wave_player();
    auto played = player->play_looped(file);
    ASSERT_TRUE(played.ok()) << played.error().message;
    // A second play replaces the first; a stop ends it.
    played = player->play_looped(std::string(KOVRA_SOUND_DATA_DIR) + "/Ding.wav");
    ASSERT_TRUE(played.ok()) << played.error().message;
    player->stop();
    // A stop with nothing playing has to be harmless, and it is recorded like the first.
    player->stop();
    EXPECT_EQ(read_file(sound_record()),
        "play " + file + " loop\nplay " + KOVRA_SOUND_DATA_DIR + "/Ding.wav loop\nstop\nstop\n");
}

TEST_F(AlsaWavePlayerTest, ADeviceThatDoesNotOpenPlaysNothing)
{
    machine().write_profile("sound_device = kovra-no-such-device\n");
    auto player = platform::make_wave_player();
    auto played = player->play_looped(std::string(KOVRA_SOUND_DATA_DIR) + "/Bad.wav");
    ASSERT_FALSE(played.ok());
    EXPECT_NE(played.error().message.find("kovra-no-such-device"), std::string::npos) << played.error().message;
    // A SoundPlayer's timer also stops a sound whose start failed, so this call must work without
    // an open device.
    player->stop();
}

TEST_F(AlsaWavePlayerTest, AMissingFileIsAnError)
{
    auto player = platform::make_wave_player();
    auto played = player->play_looped(machine().root() + "/no-such.wav");
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().code, platform::ErrorCode::NotFound);
}
