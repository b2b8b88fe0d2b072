// Plays the system's sounds: a wave file looped in the background until it is
// stopped, one sound at a time per player. The files are RIFF PCM: 8 or 16
// bits, one or two channels, any rate. The sound goes to the ALSA device the
// profile names (`sound_device`, "default" unless set); a machine whose
// profile names a `sound_record` file also gets a line there for every
// request ("play FILE loop", "stop"), so that tests in other processes see
// what was asked. The player paces itself by the sample rate and never hands
// the device more than about 100 ms ahead of what has played, so a device
// that takes data at once ("null") costs no more than a real one.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kov::platform {

struct WaveFormat {
    int channels { 0 };     // 1 or 2
    int rate { 0 };         // frames a second
    int bits { 0 };         // 8 (unsigned) or 16 (signed, little-endian)
};

struct WaveSound {
    WaveFormat format;
    std::vector<uint8_t> samples; // whole frames, interleaved
};

// The largest wave file a player reads.
inline constexpr size_t kMaxWaveFileBytes = 64 * 1024 * 1024;

// Checks and cuts out the samples of a wave file's bytes; a file that is not
// RIFF PCM as above, or whose chunks run past its end, is an error saying why.
Result<WaveSound> parse_wave(std::span<const uint8_t> bytes);
Result<WaveSound> read_wave_file(const std::string& path);

class WavePlayer {
public:
    virtual ~WavePlayer() = default;

    // Stops what plays, then plays the file looped until stop(). Returns once
    // the file is read and checked and the device is open; a file that cannot
    // be played or a device that does not open plays nothing and is the error.
    virtual Status play_looped(const std::string& path) = 0;
    // Stops the sound, if one plays, and lets the device go before it returns.
    virtual void stop() = 0;
};

// A player on the profile's sound device. Thread-safe.
std::unique_ptr<WavePlayer> make_wave_player();

} // namespace kov::platform
