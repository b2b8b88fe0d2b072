// The FTP homepage settings: where the alarm site is uploaded and under which
// five hidden folder names. A record of 1140 bytes, value "Binary1" of section
// "COMM\\FTP", guarded by "KOVRAFtpDBMutex" while it is loaded or saved. The
// in-memory fields are not locked: one object per thread.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kFtpSettingsSection[] = "COMM\\FTP";
inline constexpr char kFtpSettingsMutexName[] = "KOVRAFtpDBMutex";

inline constexpr size_t kAlarmSiteFolderCount = 5;
inline constexpr size_t kAlarmSiteFolderNameLength = 8;

// The stored layout: offsets never move.
struct FtpRecord {
    char ServerAddress[260]; // "ftp://" address with the web root
    int32_t Enabled;
    int32_t Port;
    char UserName[32];
    char Password[32];
    char HomePage[260]; // the web address of the FTP web root
    char reserved_592[260];
    char DirectoryNames[kAlarmSiteFolderCount][24];
    uint8_t reserved_972[140];
    int32_t Binary;
    int32_t Passive;
    int32_t AlarmPageEnabled;
    int32_t UploadThroughServer; // stored; no program acts on it
    int32_t HistoryPageEnabled;
    int32_t reserved_1132;
    int32_t reserved_1136;
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(FtpRecord) == 1140);
static_assert(offsetof(FtpRecord, Enabled) == 260);
static_assert(offsetof(FtpRecord, Port) == 264);
static_assert(offsetof(FtpRecord, UserName) == 268);
static_assert(offsetof(FtpRecord, Password) == 300);
static_assert(offsetof(FtpRecord, HomePage) == 332);
static_assert(offsetof(FtpRecord, DirectoryNames) == 852);
static_assert(offsetof(FtpRecord, Binary) == 1112);
static_assert(offsetof(FtpRecord, Passive) == 1116);
static_assert(offsetof(FtpRecord, AlarmPageEnabled) == 1120);
static_assert(offsetof(FtpRecord, UploadThroughServer) == 1124);
static_assert(offsetof(FtpRecord, HistoryPageEnabled) == 1128);
static_assert(offsetof(FtpRecord, reserved_1136) == 1136);

// A new record: placeholder addresses that point nowhere, port 21, binary
// transfers, alarm and history pages on, no folder names yet.
FtpRecord default_ftp_record();

class FtpSettings {
public:
    // Starts from the defaults and loads the stored record; when it has no
    // folder names yet, makes them and saves, all in one hold of the mutex.
    FtpSettings();

    void Load();
    void Save();

    // Five new folder names for the alarm site (eight characters 0-9 a-z
    // each, from the kernel's random source), saved at once.
    void MakeDirectoryNames();

    bool IsEnabled() const { return m_record.Enabled != 0; }
    void SetEnabled(bool on) { m_record.Enabled = on ? 1 : 0; }
    std::string GetHomePage() const { return text_field(m_record.HomePage); }
    void SetHomePage(std::string_view text) { set_text_field(m_record.HomePage, text); }
    // "" for an index outside 0..4.
    std::string GetDirectoryName(int index) const;
    void SetDirectoryName(int index, std::string_view text);
    bool IsAlarmPageEnabled() const { return m_record.AlarmPageEnabled != 0; }
    void SetAlarmPageEnabled(bool on) { m_record.AlarmPageEnabled = on ? 1 : 0; }
    bool IsHistoryPageEnabled() const { return m_record.HistoryPageEnabled != 0; }
    void SetHistoryPageEnabled(bool on) { m_record.HistoryPageEnabled = on ? 1 : 0; }

    std::string GetServerAddress() const { return text_field(m_record.ServerAddress); }
    void SetServerAddress(std::string_view text) { set_text_field(m_record.ServerAddress, text); }
    int32_t GetPort() const { return m_record.Port; }
    void SetPort(int32_t port) { m_record.Port = port; }
    std::string GetUserName() const { return text_field(m_record.UserName); }
    void SetUserName(std::string_view text) { set_text_field(m_record.UserName, text); }
    std::string GetPassword() const { return text_field(m_record.Password); }
    void SetPassword(std::string_view text) { set_text_field(m_record.Password, text); }
    bool IsBinary() const { return m_record.Binary != 0; }
    void SetBinary(bool on) { m_record.Binary = on ? 1 : 0; }
    bool IsPassive() const { return m_record.Passive != 0; }
    void SetPassive(bool on) { m_record.Passive = on ? 1 : 0; }
    bool IsUploadThroughServer() const { return m_record.UploadThroughServer != 0; }
    void SetUploadThroughServer(bool on) { m_record.UploadThroughServer = on ? 1 : 0; }

    const FtpRecord& record() const { return m_record; }

private:
    void make_directory_names();

    SettingsStore m_store;
    FtpRecord m_record;
    platform::NamedMutex m_mutex;
};

} // namespace kov
