// The sound module: the engine's attention sounds, bad sound and siren, and
// the sound setup dialog. Each SOUND object has its own player, made at its
// first start and dropped by StopSound. No account check: anyone who may
// create the object may make it sound.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "outputs/sound/sound_player.h"
#include "platform/component_module.h"
#include "platform/file_names.h"

#include <memory>
#include <mutex>

namespace kov {

namespace {

inline constexpr char kSoundDialog[] = "SoundDialog";

void hold_module()
{
    platform::this_module().lock();
}

void release_module()
{
    platform::this_module().unlock();
}

class SOUND final : public platform::ModuleObject<ISOUND> {
public:
    SOUND() { set_sound_thread_hold(&hold_module, &release_module); }
    ~SOUND() override { (void)StopSound(); }

    HRESULT Edit() override
    {
        platform::show_dialog(platform::kSoundModule, kSoundDialog, nullptr);
        return platform::S_OK;
    }

    HRESULT StartAlarm() override
    {
        std::lock_guard turn(m_turn);
        player().StartAlarm();
        return platform::S_OK;
    }

    HRESULT StartBad() override { return attention(Sound::Bad); }
    HRESULT StartEnter() override { return attention(Sound::Enter); }
    HRESULT StartLeave() override { return attention(Sound::Leave); }

    HRESULT StopSound() override
    {
        std::lock_guard turn(m_turn);
        if (m_player) {
            m_player->StopSound();
            m_player.reset();
        }
        return platform::S_OK;
    }

private:
    HRESULT attention(Sound sound)
    {
        std::lock_guard turn(m_turn);
        player().StartAttention(sound);
        return platform::S_OK;
    }

    SoundPlayer& player()
    {
        if (!m_player)
            m_player = std::make_unique<SoundPlayer>(platform::make_wave_player(), make_clock_pace());
        return *m_player;
    }

    std::mutex m_turn;
    std::unique_ptr<SoundPlayer> m_player;
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_SOUND), &platform::create_module_object<SOUND> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kSoundModule), kov::kClasses)
