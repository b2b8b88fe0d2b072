/*
 * Turns a wave file into checked sample bytes and feeds them in a loop to an ALSA device from a
 * background thread. play_looped reads and parses the file, opens the device for its format,
 * stores both in members and only then starts the thread running feed. Requests take turns on
 * m_turn, while m_mutex guards only the stop flag that m_wake signals. The thread uses the samples
 * and the device without a lock, so halt must join it before either is released or replaced.
 */
#include "platform/wave_player.h"

#include "platform/component.h"
#include "platform/profile.h"
#include "platform/profile_files.h"
#include "platform/unique_fd.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kov::platform {

namespace {

constexpr uint16_t kPcmFormat = 1;
// How far ahead of the sound played the device is fed, and in what pieces.
constexpr auto kLead = std::chrono::milliseconds(100);
// One piece lasts 20 ms, for example 882 frames at 44100 Hz; the stop flag is looked at between
// pieces.
constexpr int kPiecesPerSecond = 50;

// The caller must have checked that four bytes exist at this offset; nothing is checked here.
uint32_t le32(std::span<const uint8_t> bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
}

uint16_t le16(std::span<const uint8_t> bytes, size_t at)
{
    return uint16_t(bytes[at] | bytes[at + 1] << 8);
}

Error malformed(const std::string& why)
{
    return make_error(ErrorCode::InvalidArgument, "not a playable wave file: " + why);
}

} // namespace

Result<WaveSound> parse_wave(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return malformed("no RIFF WAVE header");
    // The size field leaves out the first 8 bytes of the file. The sum is 64 bits wide so that a
    // size near the 32-bit limit cannot wrap and pass the check below. Bytes after riff_end are
    // ignored.
    const uint64_t riff_end = uint64_t(le32(bytes, 4)) + 8;
    if (riff_end > bytes.size())
        return malformed("the RIFF size runs past the end of the file");

    std::optional<WaveFormat> format;
    size_t at = 12;
    while (at + 8 <= riff_end) {
        const uint32_t size = le32(bytes, at + 4);
        const size_t body = at + 8;
        // Also keeps the reads below in bounds: a format chunk of at least 16 bytes that passes
        // here has all the fields read from it.
        if (uint64_t(body) + size > riff_end)
            return malformed("a chunk runs past the end of the file");
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
            if (size < 16)
                return malformed("the format chunk is too short");
            if (le16(bytes, body) != kPcmFormat)
                return malformed("the samples are not PCM");
            WaveFormat found;
            found.channels = le16(bytes, body + 2);
            // Capped before the conversion so that a huge value cannot turn negative; the cap
            // itself still fails the range check below.
            found.rate = int(std::min<uint32_t>(le32(bytes, body + 4), 1'000'000));
            found.bits = le16(bytes, body + 14);
            if (found.channels != 1 && found.channels != 2)
                return malformed("only one or two channels play");
            if (found.bits != 8 && found.bits != 16)
                return malformed("only 8 or 16 bits a sample play");
            if (found.rate < 1000 || found.rate > 192000)
                return malformed("the sample rate is out of range");
            format = found;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            if (!format)
                return malformed("the samples come before their format");
            const size_t frame = size_t(format->channels) * size_t(format->bits / 8);
            // Drops a partial frame at the end: with 16-bit stereo a frame is 4 bytes, so 10 bytes
            // of data give 8. An empty result is refused because feed takes its position modulo
            // the frame count.
            const size_t usable = size - size % frame;
            if (usable == 0)
                return malformed("there are no samples");
            WaveSound sound;
            sound.format = *format;
            sound.samples.assign(bytes.begin() + body, bytes.begin() + body + usable);
            return sound;
        }
        // Chunks start on even offsets, so an odd size is followed by one padding byte that the
        // size does not count.
        at = body + size + (size & 1);
    }
    return malformed(format ? "there is no data chunk" : "there is no format chunk");
}

Result<WaveSound> read_wave_file(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return Error::from_errno("open " + path);
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Error::from_errno("stat " + path);
    if (!S_ISREG(info.st_mode))
        return make_error(ErrorCode::InvalidArgument, path + " is not a file");
    if (size_t(info.st_size) > kMaxWaveFileBytes)
        return make_error(ErrorCode::InvalidArgument, path + " is too large to play");
    std::vector<uint8_t> bytes(size_t(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::from_errno("read " + path);
        // The file shrank after its size was taken. The buffer is cut to what arrived, and
        // parse_wave then judges the shorter contents.
        if (n == 0)
            break;
        done += size_t(n);
    }
    bytes.resize(done);
    auto sound = parse_wave(bytes);
    if (!sound.ok())
        return make_error(sound.error().code, path + ": " + sound.error().message);
    return sound;
}

namespace {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

Result<PcmHandle> open_device(const std::string& device, const WaveFormat& format)
{
    snd_pcm_t* raw = nullptr;
    // Opened without waiting for a device another program holds, then used blocking.
    int err = snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return make_error(ErrorCode::Io, "open sound device " + device + ": " + snd_strerror(err));
    // Owned from here on, so the error return below closes the device too.
    PcmHandle pcm(raw);
    err = snd_pcm_nonblock(pcm.get(), 0);
    if (err >= 0) {
        // Twice the lead, 200 ms, so the device is asked for more room than feed normally fills.
        // The 1 before it lets ALSA resample when the device lacks the file's rate.
        const unsigned latency_us = unsigned(std::chrono::microseconds(2 * kLead).count());
        err = snd_pcm_set_params(pcm.get(), format.bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
            SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(format.channels), unsigned(format.rate), 1, latency_us);
    }
    if (err < 0)
        return make_error(ErrorCode::Io, "set up sound device " + device + ": " + snd_strerror(err));
    return pcm;
}

class AlsaWavePlayer final : public WavePlayer {
public:
    ~AlsaWavePlayer() override { halt(); }

    Status play_looped(const std::string& path) override
    {
        std::lock_guard turn(m_turn);
        append_record_line(profile().sound_record, "play " + path + " loop");
        // The old sound ends before the new file is read, so a failure below leaves silence, not
        // the old sound.
        halt();
        auto sound = read_wave_file(path);
        if (!sound.ok())
            return sound.error();
        auto pcm = open_device(profile().sound_device, sound->format);
        if (!pcm.ok())
            return pcm.error();
        m_sound = std::move(*sound);
        m_pcm = std::move(*pcm);
        // Needs no lock: halt has joined the old thread and the new one starts on the next line.
        m_stopping = false;
        m_thread = std::thread([this] { feed(); });
        return {};
    }

    void stop() override
    {
        std::lock_guard turn(m_turn);
        append_record_line(profile().sound_record, "stop");
        halt();
    }

private:
    // Safe to call when nothing plays. A thread that ended by itself after a device error is still
    // joinable, so it is joined here as well.
    void halt()
    {
        if (m_thread.joinable()) {
            {
                // Set under the mutex so the change cannot fall between feed's test of the flag
                // and its sleep, which would lose the wake-up.
                std::lock_guard guard(m_mutex);
                m_stopping = true;
            }
            m_wake.notify_all();
            m_thread.join();
        }
        // Drop discards what is still queued, so the sound ends at once instead of playing out.
        if (m_pcm)
            snd_pcm_drop(m_pcm.get());
        m_pcm.reset();
        m_sound = {};
    }

    // Hands the samples to the device in small pieces, round and round, at
    // most kLead ahead of the time the sound has been playing.
    void feed()
    {
        using namespace std::chrono;
        const WaveFormat& format = m_sound.format;
        const size_t frame_bytes = size_t(format.channels) * size_t(format.bits / 8);
        const size_t frames = m_sound.samples.size() / frame_bytes;
        const size_t piece = std::max<size_t>(1, size_t(format.rate / kPiecesPerSecond));
        const int64_t lead_frames = int64_t(format.rate) * kLead.count() / 1000;
        const auto started = steady_clock::now();
        int64_t written = 0;
        size_t position = 0;
        std::unique_lock guard(m_mutex);
        while (!m_stopping) {
            const int64_t played = duration_cast<microseconds>(steady_clock::now() - started).count() * format.rate / 1'000'000;
            const int64_t ahead = written - played;
            // At 44100 Hz the lead is 4410 frames. With 4851 frames ahead, 441 are too many and
            // the wait is 10001 microseconds; the extra one makes up for the division rounding
            // down.
            if (ahead > lead_frames) {
                const auto wait = microseconds((ahead - lead_frames) * 1'000'000 / format.rate + 1);
                m_wake.wait_for(guard, wait, [&] { return m_stopping; });
                continue;
            }
            // The write may block, so the lock is released to let halt set the flag meanwhile.
            guard.unlock();
            const size_t count = std::min(piece, frames - position);
            snd_pcm_sframes_t n = snd_pcm_writei(m_pcm.get(), m_sound.samples.data() + position * frame_bytes, count);
            // A successful recovery returns 0, so neither counter moves and the same piece is
            // tried again.
            if (n < 0)
                n = snd_pcm_recover(m_pcm.get(), int(n), 1);
            guard.lock();
            if (n < 0) {
                component_log(std::string("sound device stopped playing: ") + snd_strerror(int(n)));
                return;
            }
            // The device may take fewer frames than offered, so only n counts. The last piece is
            // cut at the end of the sound, so the position wraps exactly to 0.
            position = (position + size_t(n)) % frames;
            written += n;
        }
    }

    std::mutex m_turn; // one request at a time
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping { false };
    WaveSound m_sound;
    PcmHandle m_pcm;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<WavePlayer> make_wave_player()
{
    return std::make_unique<AlsaWavePlayer>();
}

} // namespace kov::platform
