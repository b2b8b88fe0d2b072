// Which steps of the first-run setup are done, so that each is offered once:
// eight 32-bit flags stored sealed as "SETUP"/"Binary1" with the
// installation's key set, guarded by "KOVRASetupMutex". The console's wizard,
// the connection module, the tray and the update program all link this one
// class. No program ever sets a flag back to 0.
#pragma once

#include "foundation/settings_store.h"
#include "platform/named_mutex.h"

#include <cstddef>
#include <cstdint>

namespace kov {

inline constexpr char kSetupSection[] = "SETUP";
inline constexpr char kSetupMutexName[] = "KOVRASetupMutex";

struct SetupRecord {
    int32_t reserved_0;
    int32_t ConnectionConfigured;
    int32_t UpdateClosedWithoutInstall;
    int32_t reserved_12;
    int32_t EmailAddressesDone;
    int32_t CamerasDone;
    int32_t HttpServerDone;
    int32_t SmtpDone;
};

inline constexpr size_t kSetupRecordSize = 32;
static_assert(sizeof(SetupRecord) == kSetupRecordSize);
static_assert(offsetof(SetupRecord, ConnectionConfigured) == 4);
static_assert(offsetof(SetupRecord, UpdateClosedWithoutInstall) == 8);
static_assert(offsetof(SetupRecord, EmailAddressesDone) == 16);
static_assert(offsetof(SetupRecord, SmtpDone) == 28);

class SetupProgress {
public:
    // All flags 0 (nothing is read yet); opens or creates the mutex.
    SetupProgress();
    SetupProgress(const SetupProgress&) = delete;
    SetupProgress& operator=(const SetupProgress&) = delete;

    // Takes the mutex (no time limit) and reads the stored record; a missing
    // value leaves the object's copy as it was.
    void Lock();
    // Writes the object's copy and lets the mutex go.
    void SaveAndUnlock();
    // Lets the mutex go without writing.
    void Unlock();

    int32_t GetConnectionConfigured();
    void SetConnectionConfigured(int32_t);
    int32_t GetUpdateClosedWithoutInstall();
    void SetUpdateClosedWithoutInstall(int32_t);
    int32_t GetEmailAddressesDone();
    void SetEmailAddressesDone(int32_t);
    int32_t GetCamerasDone();
    void SetCamerasDone(int32_t);
    int32_t GetHttpServerDone();
    void SetHttpServerDone(int32_t);
    int32_t GetSmtpDone();
    void SetSmtpDone(int32_t);

    // The tray's first-run test: no step done but the update window's.
    // A missing value counts as a new installation.
    bool is_new_installation();

    const SetupRecord& record() const { return m_record; }

private:
    int32_t get(int32_t SetupRecord::*field);
    // Reads, compares and writes in one hold of the mutex; writes only a change.
    void set(int32_t SetupRecord::*field, int32_t value);

    SetupRecord m_record {};
    SettingsStore m_store;
    platform::NamedMutex m_mutex;
    bool m_locked { false };
};

} // namespace kov
