/*
 * Keeps one connection record in memory and copies it to and from the settings store as a single
 * block of bytes. Load reads into a local copy and replaces the held record only when the read
 * succeeds, while Save writes the held record whole. Both take the mutex opened by the constructor
 * around that one access. The text setters change memory only, so a change lasts only after Save.
 */
#include "foundation/connection_settings.h"

#include "foundation/error_log.h"
#include "foundation/object_names.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kov {

namespace {

// Cut to the field, always zero-terminated, the rest of the field zeroed.
void copy_text(char (&field)[kConnectionTextSize], std::string_view text)
{
    // The field is wiped before the copy, so text must not point into the same field. A
    // 40-character text keeps bytes 0 to 30, and byte 31 stays zero.
    std::memset(field, 0, kConnectionTextSize);
    std::memcpy(field, text.data(), std::min(text.size(), kConnectionTextSize - 1));
}

// A stored text without its zero is read as its first 31 characters.
void terminate_texts(ConnectionRecord& record)
{
    // The two reserved char arrays are left out, so their bytes go back to the store as they were
    // read.
    for (char* field : { record.EntryName, record.HttpProxyHost, record.HttpProxyPort, record.FtpProxyHost,
             record.FtpProxyPort, record.ProviderPassword, record.ProviderUser, record.ProviderDomain })
        field[kConnectionTextSize - 1] = '\0';
}

std::span<uint8_t> bytes_of(ConnectionRecord& record)
{
    return { reinterpret_cast<uint8_t*>(&record), sizeof record };
}

} // namespace

ConnectionRecord default_connection_record()
{
    // The braces zero every field not set below, which leaves the proxies and the log off.
    ConnectionRecord record {};
    record.NoConnection = 1;
    record.MinAlarmMinutes = 3;
    record.MaxAlarmMinutes = 20;
    record.UseModem = 1;
    return record;
}

ConnectionSettings::ConnectionSettings()
    : m_record(default_connection_record())
{
    // Who may use the mutex (every local user) is settled when it is created.
    auto mutex = platform::NamedMutex::open(kernel_object_name(kConnectionMutexName, KernelObjectKind::Mutex),
        platform::OpenMode::OpenOrCreate, platform::Grant::InteractiveUsers);
    // On failure m_mutex stays closed, and Load and Save then skip the locking.
    if (mutex)
        m_mutex = std::move(*mutex);
    else
        m_store.LogError("Mutex Error: " + mutex.error().message);
}

ConnectionSettings::~ConnectionSettings() = default;

void ConnectionSettings::Load()
{
    // Declared before the guard and so destroyed after it: log window notices go out once the
    // mutex is released.
    ErrorLogNoticeDeferral notices;
    std::optional<platform::NamedMutexGuard> hold;
    if (m_mutex.is_open()) {
        if (auto guard = m_mutex.acquire())
            hold.emplace(std::move(*guard));
    }
    ConnectionRecord stored = m_record;
    if (m_store.ReadValue(kConnectionSection, kConnectionValueName, bytes_of(stored), KeySetMode::Installation) > 0) {
        // Must precede the assignment, because the getters hand out these arrays as C strings.
        terminate_texts(stored);
        m_record = stored;
    }
}

void ConnectionSettings::Save()
{
    ErrorLogNoticeDeferral notices;
    std::optional<platform::NamedMutexGuard> hold;
    if (m_mutex.is_open()) {
        if (auto guard = m_mutex.acquire())
            hold.emplace(std::move(*guard));
    }
    // Replaces all 356 bytes, including fields another program saved since the last Load.
    m_store.WriteValue(kConnectionSection, kConnectionValueName, bytes_of(m_record), KeySetMode::Installation);
}

void ConnectionSettings::SetEntryName(std::string_view text) { copy_text(m_record.EntryName, text); }
void ConnectionSettings::SetHttpProxyHost(std::string_view text) { copy_text(m_record.HttpProxyHost, text); }
void ConnectionSettings::SetHttpProxyPort(std::string_view text) { copy_text(m_record.HttpProxyPort, text); }
void ConnectionSettings::SetFtpProxyHost(std::string_view text) { copy_text(m_record.FtpProxyHost, text); }
void ConnectionSettings::SetFtpProxyPort(std::string_view text) { copy_text(m_record.FtpProxyPort, text); }
void ConnectionSettings::SetProviderPassword(std::string_view text) { copy_text(m_record.ProviderPassword, text); }
void ConnectionSettings::SetProviderUser(std::string_view text) { copy_text(m_record.ProviderUser, text); }
void ConnectionSettings::SetProviderDomain(std::string_view text) { copy_text(m_record.ProviderDomain, text); }

} // namespace kov
