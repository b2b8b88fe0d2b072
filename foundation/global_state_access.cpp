// The store's accessors of the global state record: every one reads the
// stored record under "KOVRAGlobalMutex"; setters write it back in the same
// hold, so that no program's change overwrites another's.
#include "foundation/error_log.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/identity.h"
#include "platform/named_event.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kov {

std::string state_change_event_name()
{
    return kernel_object_name(kStateChangeEventName, KernelObjectKind::Event);
}

namespace {

constexpr char kGlobalWriteCountName[] = "KOVRAGlobalStateWrites";

} // namespace

std::atomic<uint64_t>* SettingsStore::global_write_count()
{
    if (!m_global_writes_tried) {
        m_global_writes_tried = true;
        // Only the machine's own processes read the record at all; memory a
        // local user could write would let them hide a change from them.
        auto identity = platform::current_identity();
        if (identity && identity->is_root()) {
            auto mapping = platform::SharedMapping::open(
                kernel_object_name(kGlobalWriteCountName, KernelObjectKind::FileMapping), platform::OpenMode::OpenOrCreate,
                sizeof(uint64_t), platform::Access::ReadWrite, platform::Grant::CreatorOnly);
            if (mapping && mapping->size() >= sizeof(uint64_t))
                m_global_writes = std::move(*mapping);
        }
    }
    if (!m_global_writes)
        return nullptr;
    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    // The view starts on a page: aligned for the counter.
    return reinterpret_cast<std::atomic<uint64_t>*>(m_global_writes->writable_bytes().data());
}

void SettingsStore::refresh_global_copy()
{
    std::atomic<uint64_t>* writes = global_write_count();
    if (writes && m_copy_write_count && writes->load(std::memory_order_acquire) == *m_copy_write_count)
        return;
    LockGlobalState();
    ReleaseGlobalState();
}

void SettingsStore::LockGlobalState()
{
    // A log window that waits for this mutex must not stall us: its notices
    // wait until the hold ends.
    m_global_hold_notices = std::make_unique<ErrorLogNoticeDeferral>();
    if (m_global_mutex.is_open()) {
        // An abandoned mutex is taken over: its record is whole or missing,
        // since the registry writes it in one step.
        m_global_locked = m_global_mutex.lock().ok();
    }
    // Writers count inside the mutex: the count read here is the one the
    // record read below was saved at.
    std::atomic<uint64_t>* writes = global_write_count();
    const std::optional<uint64_t> count = writes && m_global_locked
        ? std::optional<uint64_t>(writes->load(std::memory_order_acquire))
        : std::nullopt;
    m_copy_write_count.reset();
    GlobalState stored = m_global_state;
    if (ReadValue(kGlobalStateSection, kGlobalStateValueName, bytes_of(stored), KeySetMode::Installation) > 0) {
        m_global_state = stored;
        set_last_known_utc_flag(m_global_state.UseUtc != 0);
        m_copy_write_count = count;
    }
}

void SettingsStore::SaveGlobalState()
{
    WriteValue(kGlobalStateSection, kGlobalStateValueName, bytes_of(m_global_state), KeySetMode::Installation);
    // Counted before the release, so the next reader anywhere reads anew.
    // The copy itself is read again too: the write may have failed.
    if (std::atomic<uint64_t>* writes = global_write_count())
        writes->fetch_add(1, std::memory_order_acq_rel);
    m_copy_write_count.reset();
    ReleaseGlobalState();
}

void SettingsStore::ReleaseGlobalState()
{
    if (m_global_locked) {
        (void)m_global_mutex.unlock();
        m_global_locked = false;
    }
    m_global_hold_notices.reset();
}

void SettingsStore::SignalStateChange()
{
    (void)platform::signal_event_if_exists(state_change_event_name());
}

GlobalState SettingsStore::ReadGlobalState()
{
    refresh_global_copy();
    return m_global_state;
}

int32_t SettingsStore::read_global_field(int32_t GlobalState::*field)
{
    return ReadGlobalState().*field;
}

void SettingsStore::set_global_field(int32_t GlobalState::*field, int32_t value, SaveRule save, Signal signal)
{
    LockGlobalState();
    if (save == SaveRule::OnChange && m_global_state.*field == value) {
        ReleaseGlobalState();
        if (signal == Signal::Always)
            SignalStateChange();
        return;
    }
    m_global_state.*field = value;
    SaveGlobalState();
    if (signal != Signal::No)
        SignalStateChange();
}

int32_t SettingsStore::change_global_count(int32_t GlobalState::*field, int32_t step, Signal signal)
{
    LockGlobalState();
    const int32_t count = m_global_state.*field;
    // A damaged or hand-edited record may hold a negative count: a decrement
    // then does nothing, an increment starts again from 0.
    int32_t changed;
    if (step < 0)
        changed = count > 0 ? count - 1 : count;
    else
        changed = count < 0 ? 1 : (count == INT32_MAX ? count : count + 1);
    if (changed == count) {
        ReleaseGlobalState();
        return count;
    }
    m_global_state.*field = changed;
    SaveGlobalState();
    if (signal != Signal::No)
        SignalStateChange();
    return changed;
}

#define KOV_GLOBAL_GETTER(Name, Field)               \
    int32_t SettingsStore::Name()                    \
    {                                                \
        return read_global_field(&GlobalState::Field); \
    }
#define KOV_GLOBAL_SETTER(Name, Field, Save, Signalled)                           \
    void SettingsStore::Name(int32_t value)                                       \
    {                                                                             \
        set_global_field(&GlobalState::Field, value, SaveRule::Save, Signal::Signalled); \
    }

KOV_GLOBAL_GETTER(GetFirstPictureLogged, FirstPictureLogged)
KOV_GLOBAL_SETTER(SetFirstPictureLogged, FirstPictureLogged, Always, No)
KOV_GLOBAL_GETTER(GetNtGroupsMade, NtGroupsMade)
KOV_GLOBAL_SETTER(SetNtGroupsMade, NtGroupsMade, Always, No)
KOV_GLOBAL_GETTER(GetUserLoginEnabled, UserLoginEnabled)
KOV_GLOBAL_SETTER(SetUserLoginEnabled, UserLoginEnabled, Always, No)
KOV_GLOBAL_GETTER(GetShowTip, ShowTip)
KOV_GLOBAL_SETTER(SetShowTip, ShowTip, Always, No)
KOV_GLOBAL_GETTER(GetTipIndex, TipIndex)
KOV_GLOBAL_SETTER(SetTipIndex, TipIndex, Always, No)
KOV_GLOBAL_GETTER(GetWebPreviewRequested, WebPreviewRequested)
KOV_GLOBAL_SETTER(SetWebPreviewRequested, WebPreviewRequested, OnChange, Yes)
KOV_GLOBAL_GETTER(GetDialUpUserCount, DialUpUserCount)
KOV_GLOBAL_GETTER(GetConsoleSessionId, ConsoleSessionId)
KOV_GLOBAL_SETTER(SetConsoleSessionId, ConsoleSessionId, Always, No)
KOV_GLOBAL_GETTER(GetSoundRequest, SoundRequest)
KOV_GLOBAL_SETTER(SetSoundRequest, SoundRequest, OnChange, Always)
KOV_GLOBAL_GETTER(GetSoundSeconds, SoundSeconds)
KOV_GLOBAL_SETTER(SetSoundSeconds, SoundSeconds, OnChange, Yes)
KOV_GLOBAL_GETTER(GetAlarmBusyCount, AlarmBusyCount)
KOV_GLOBAL_GETTER(GetCamerasActive, CamerasActive)
KOV_GLOBAL_SETTER(SetCamerasActive, CamerasActive, Always, No)
KOV_GLOBAL_GETTER(GetAdministratorLoggedIn, AdministratorLoggedIn)
KOV_GLOBAL_SETTER(SetAdministratorLoggedIn, AdministratorLoggedIn, Always, No)
KOV_GLOBAL_GETTER(GetConsolePreviewRequested, ConsolePreviewRequested)
KOV_GLOBAL_SETTER(SetConsolePreviewRequested, ConsolePreviewRequested, OnChange, Yes)
KOV_GLOBAL_GETTER(UseUtc, UseUtc)
KOV_GLOBAL_SETTER(SetUseUtc, UseUtc, OnChange, No)
KOV_GLOBAL_GETTER(GetVersionNumber, VersionNumber)
KOV_GLOBAL_SETTER(SetVersionNumber, VersionNumber, Always, No)
KOV_GLOBAL_GETTER(GetDetectorsEnabled, DetectorsEnabled)
KOV_GLOBAL_SETTER(SetDetectorsEnabled, DetectorsEnabled, OnChange, Yes)
KOV_GLOBAL_GETTER(GetUserLoggedIn, UserLoggedIn)
KOV_GLOBAL_SETTER(SetUserLoggedIn, UserLoggedIn, OnChange, Yes)
KOV_GLOBAL_GETTER(GetEngineRunning, EngineRunning)
KOV_GLOBAL_SETTER(SetEngineRunning, EngineRunning, OnChange, Yes)

#undef KOV_GLOBAL_GETTER
#undef KOV_GLOBAL_SETTER

// The counters are stored as they are given, except that they never go below 0.
void SettingsStore::SetDialUpUserCount(int32_t value)
{
    set_global_field(&GlobalState::DialUpUserCount, std::max(value, 0), SaveRule::OnChange, Signal::No);
}

int32_t SettingsStore::IncrementDialUpUserCount()
{
    return change_global_count(&GlobalState::DialUpUserCount, +1, Signal::No);
}

int32_t SettingsStore::DecrementDialUpUserCount()
{
    return change_global_count(&GlobalState::DialUpUserCount, -1, Signal::No);
}

void SettingsStore::SetAlarmBusyCount(int32_t value)
{
    set_global_field(&GlobalState::AlarmBusyCount, std::max(value, 0), SaveRule::OnChange, Signal::Yes);
}

void SettingsStore::IncrementAlarmBusyCount()
{
    change_global_count(&GlobalState::AlarmBusyCount, +1, Signal::Yes);
}

void SettingsStore::DecrementAlarmBusyCount()
{
    change_global_count(&GlobalState::AlarmBusyCount, -1, Signal::Yes);
}

SystemTimeFields SettingsStore::GetCreationTime()
{
    refresh_global_copy();
    return m_global_state.CreationTime;
}

kov::AlarmState SettingsStore::GetAlarmState()
{
    refresh_global_copy();
    return m_global_state.AlarmState;
}

void SettingsStore::SetAlarmState(kov::AlarmState value)
{
    LockGlobalState();
    if (m_global_state.AlarmState == value) {
        ReleaseGlobalState();
        return;
    }
    m_global_state.AlarmState = value;
    SaveGlobalState();
    SignalStateChange();
}

const uint8_t* SettingsStore::GetInstallationId()
{
    refresh_global_copy();
    return m_global_state.InstallationId;
}

const char* SettingsStore::Version()
{
    refresh_global_copy();
    // A stored text without its zero is read as its 31 first characters.
    m_global_state.VersionText[kVersionTextSize - 1] = '\0';
    return m_global_state.VersionText;
}

void SettingsStore::SetVersion(std::string_view text)
{
    LockGlobalState();
    std::memset(m_global_state.VersionText, 0, kVersionTextSize);
    std::memcpy(m_global_state.VersionText, text.data(), std::min(text.size(), kVersionTextSize - 1));
    SaveGlobalState();
}

} // namespace kov
