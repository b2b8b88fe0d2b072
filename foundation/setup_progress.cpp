/*
 * Keeps the setup flags as one record in the settings store and reads the whole record again for
 * each query or change. The getters and setters go through get and set, which take the mutex,
 * refresh m_record and let go; set writes back only when the flag differs. m_locked ties Unlock to
 * a Lock that succeeded, so a mutex that was not taken is not released.
 */
#include "foundation/setup_progress.h"

#include "foundation/record_support.h"

namespace kov {

// The mutex is opened through m_store, so m_store must stay declared before m_mutex in the class.
SetupProgress::SetupProgress()
    : m_mutex(open_record_mutex(m_store, kSetupMutexName))
{
}

void SetupProgress::Lock()
{
    // An abandoned mutex is taken over: the value is whole or missing, since
    // the registry writes it in one step.
    if (m_mutex.is_open())
        m_locked = m_mutex.lock().ok();
    m_store.ReadValue(kSetupSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void SetupProgress::SaveAndUnlock()
{
    m_store.WriteValue(kSetupSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
    Unlock();
}

void SetupProgress::Unlock()
{
    if (m_locked) {
        (void)m_mutex.unlock();
        m_locked = false;
    }
}

int32_t SetupProgress::get(int32_t SetupRecord::*field)
{
    Lock();
    Unlock();
    return m_record.*field;
}

void SetupProgress::set(int32_t SetupRecord::*field, int32_t value)
{
    // The write replaces all 32 bytes, so the record is read inside the same hold; otherwise a
    // flag stored by another program since the last read would be lost.
    Lock();
    if (m_record.*field == value) {
        Unlock();
        return;
    }
    m_record.*field = value;
    SaveAndUnlock();
}

bool SetupProgress::is_new_installation()
{
    // A zeroed local keeps flags already held in m_record out of the answer.
    SetupRecord stored {};
    Lock();
    size_t got = m_store.ReadValue(kSetupSection, kRecordValueName, record_bytes(stored), KeySetMode::Installation);
    Unlock();
    if (got == 0)
        return true;
    // With only UpdateClosedWithoutInstall at 1 the answer is still true; CamerasDone at 1 makes
    // it false.
    m_record = stored;
    // The update window's flag (offset 8) is not a setup step.
    return stored.reserved_0 == 0 && stored.ConnectionConfigured == 0 && stored.reserved_12 == 0
        && stored.EmailAddressesDone == 0 && stored.CamerasDone == 0 && stored.HttpServerDone == 0
        && stored.SmtpDone == 0;
}

#define KOV_SETUP_FLAG(Field)                                                   \
    int32_t SetupProgress::Get##Field() { return get(&SetupRecord::Field); }    \
    void SetupProgress::Set##Field(int32_t value) { set(&SetupRecord::Field, value); }

KOV_SETUP_FLAG(ConnectionConfigured)
KOV_SETUP_FLAG(UpdateClosedWithoutInstall)
KOV_SETUP_FLAG(EmailAddressesDone)
KOV_SETUP_FLAG(CamerasDone)
KOV_SETUP_FLAG(HttpServerDone)
KOV_SETUP_FLAG(SmtpDone)

#undef KOV_SETUP_FLAG

} // namespace kov
