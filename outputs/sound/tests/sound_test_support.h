// What the sound tests share: a player that records what it is told, a
// timer pace the test releases by hand, and a machine whose sounds go to the
// ALSA "null" device with a sound record.
#pragma once

#include "outputs/sound/sound_player.h"
#include "platform/profile.h"
#include "platform/wave_player.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kov::testing {

class RecordingWavePlayer final : public platform::WavePlayer {
public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> requests;
    };

    explicit RecordingWavePlayer(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    {
    }

    platform::Status play_looped(const std::string& path) override
    {
        std::lock_guard guard(m_log->mutex);
        m_log->requests.push_back("play " + path);
        return {};
    }

    void stop() override
    {
        std::lock_guard guard(m_log->mutex);
        m_log->requests.push_back("stop");
    }

private:
    std::shared_ptr<Log> m_log;
};

// Holds every step until run_out(); an interrupt ends the waits at once.
class GatedPace final : public SoundTimerPace {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable wake;
        bool open { false };
        bool interrupted { false };
    };

    explicit GatedPace(std::shared_ptr<Gate> gate)
        : m_gate(std::move(gate))
    {
    }

    void wait_step(platform::Millis) override
    {
        std::unique_lock guard(m_gate->mutex);
        m_gate->wake.wait(guard, [&] { return m_gate->open || m_gate->interrupted; });
    }

    void interrupt() override
    {
        std::lock_guard guard(m_gate->mutex);
        m_gate->interrupted = true;
        m_gate->wake.notify_all();
    }

    void reset() override
    {
        std::lock_guard guard(m_gate->mutex);
        m_gate->interrupted = false;
    }

    static void run_out(Gate& gate)
    {
        std::lock_guard guard(gate.mutex);
        gate.open = true;
        gate.wake.notify_all();
    }

    static void close(Gate& gate)
    {
        std::lock_guard guard(gate.mutex);
        gate.open = false;
    }

private:
    std::shared_ptr<Gate> m_gate;
};

class SoundMachineTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        machine().write_profile("sound_device = null\nsound_record = " + sound_record() + "\n");
    }

    std::string sound_record() { return machine().root() + "/sound-record"; }
    std::string error_log() { return read_file(machine().install_root() + "/Data/Error.log"); }
};

} // namespace kov::testing
