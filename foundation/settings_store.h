// The settings store: how every program and module of the system reads and
// writes its configuration. Records are REG_BINARY values below the machine's
// "Software\KOVRA\" + section, sealed with a key set of the settings cipher;
// the store also offers plain registry helpers, the installation's folders,
// the error log and the Windows-family questions.
//
// Every program, record and logger embeds its own store; processes share
// settings only through the registry and the named mutexes. A store is used by
// one thread at a time (threads each take their own). Cipher operations wait
// without time-out for "KOVRAScrambleMutex"; a record class holds its own
// record mutex around ReadValue and WriteValue, outside that one.
#pragma once

#include "foundation/global_state.h"
#include "foundation/key_set_store.h"
#include "foundation/os_version.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/shared_mapping.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

class ErrorLogNoticeDeferral;

// The machine's key that holds every settings section.
inline constexpr char kSettingsKey[] = "Software\\KOVRA";
// Where the installation's program folder is remembered for programs that
// find no registered module.
inline constexpr char kUninstallKey[] = "SOFTWARE\\KOVRA\\UNINSTALL";
inline constexpr char kProgramFolderValueName[] = "kovRoot";

class SettingsStore {
public:
    // Starts from the global state's defaults and opens "KOVRAScrambleMutex"
    // and "KOVRAGlobalMutex"; reads nothing from the registry. A mutex that
    // cannot be had is reported (a "Mutex Error" box for the global one) and
    // the store works on without it.
    SettingsStore();
    virtual ~SettingsStore();

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // --- Sealed settings values (sections are relative to "Software\KOVRA\").

    // Opens the value into `buffer`: copies the stored record's leading bytes,
    // as many as both hold, and returns that count. 0 when the value is
    // missing, not REG_BINARY, malformed or fails its checksum (logged): then
    // the buffer keeps exactly what the caller put there, its defaults.
    size_t ReadValue(std::string_view section, std::string_view name, std::span<uint8_t> buffer, KeySetMode);
    // Seals `data` and stores it as REG_BINARY, creating the key. Failures
    // are silent; `data` is not changed.
    void WriteValue(std::string_view section, std::string_view name, std::span<const uint8_t> data, KeySetMode);
    // As WriteValue, but only when the value does not exist yet: the record is
    // sealed first, then the check and the write run in one registry
    // transaction, so a value another process stores in between is never
    // overwritten. True when it wrote.
    bool write_value_if_missing(std::string_view section, std::string_view name, std::span<const uint8_t> data,
        KeySetMode);

    // A REG_BINARY value without the cipher: the byte count, or 0 with the
    // buffer unchanged when it is missing, of another type, or longer than
    // the buffer.
    size_t ReadRaw(std::string_view section, std::string_view name, std::span<uint8_t> buffer);
    void WriteRaw(std::string_view section, std::string_view name, std::span<const uint8_t> data);

    // The index-th sub-key of a section (the numbered entries of a list),
    // in ascending order of upper-cased names; false past the end.
    bool EnumSettingsSubkey(std::string_view section, size_t index, std::string& name, platform::SystemTime& last_write);
    bool DeleteSettingsSubkey(std::string_view section, std::string_view subkey);
    // The index-th value of a section, in creation order; false past the end.
    bool EnumSettingsValue(std::string_view section, size_t index, std::string& name, uint32_t& type,
        std::vector<uint8_t>& data);

    // --- Plain registry helpers: absolute key paths of the machine's hive.

    bool EnumSubkey(std::string_view key, size_t index, std::string& name, platform::SystemTime& last_write);
    bool EnumValue(std::string_view key, size_t index, std::string& name, uint32_t& type, std::vector<uint8_t>& data);
    // Deletes the value `name` of the key and its sub-key `name`; true only
    // when both went.
    bool DeleteValueAndKey(std::string_view key, std::string_view name);
    // REG_SZ stored without its terminating zero (WriteString) or with it
    // (WriteStringEx); the key is created.
    void WriteString(std::string_view key, std::string_view name, std::string_view text);
    void WriteStringEx(std::string_view key, std::string_view name, std::string_view text);
    // A string value (up to its first zero); `text` is kept when the key or
    // value is missing or not a string. True when it was read.
    bool ReadString(std::string_view key, std::string_view name, std::string& text);
    // A REG_SZ value, or else `fallback`, into `text`; returns its length.
    size_t ReadStringOrDefault(std::string_view key, std::string_view name, std::string_view fallback, std::string& text);
    // As ReadString, below the classes root.
    bool ReadClassesRootString(std::string_view key, std::string_view name, std::string& text);

    // --- The installation's folders. Returned by value: each call looks again.

    // The program folder: the folder of the first module registered among
    // the known classes (remembered as "kovRoot"), else the remembered one,
    // else this machine's installation root + "/BIN".
    std::string BinFolder();
    // The installation root: the program folder cut before its first
    // component named BIN; "" when it has none, and nothing is ever created
    // below an empty root.
    std::string RootFolder();

    // Appends a time-stamped line to root + "/Data/Error.log" and tells the
    // "Error log" window; never touches the cipher or a mutex.
    void LogError(std::string_view text);

    // --- The Windows family the programs see.

    bool IsWin9x() const { return m_os_version.IsWin9x(); }
    bool IsNt() const { return m_is_nt; }
    bool IsWin2000OrLater() const { return m_os_version.IsWin2000OrLater(); }
    int32_t OsVersionCode() const { return m_os_version.index(); } // 1..8, 0 for an unknown version
    std::string_view OsVersionName() const { return m_os_version.Name(); }

    // --- The settings cipher with its key sets.

    // Seals or opens a whole buffer in place (a whole number of 8-byte blocks)
    // with the key set of `mode`, loading it first; a seal saves it with new
    // filler afterwards, an open (a read) writes nothing.
    // False for a bad length (buffer untouched) or, when opening, a checksum
    // mismatch; both are logged.
    bool Seal(std::span<uint8_t> buffer, KeySetMode);
    bool Open(std::span<uint8_t> buffer, KeySetMode);

    // The key-set steps of one operation; LoadKeySet logs what it found damaged.
    LoadedKeySet LoadKeySet(KeySetMode);
    void SaveKeySet(const LoadedKeySet&);
    // Stores a new key mask for the server key set (bytes 128..183).
    void WriteKeyMask(std::span<const uint8_t, kKeyValueSize> value);

    // --- Whole lists replaced as one committed change.
    //
    // Both take "KOVRAScrambleMutex" first and only then open one registry
    // transaction (the order every whole-list reader keeps as well: a
    // transaction that waits for the mutex would starve a holder of the mutex
    // that waits for the registry). Readers in one transaction see the old
    // settings or the new ones, never a mix; a writer that dies part-way
    // leaves the old ones. No record mutex is taken: a caller holds none.

    // One value to write: sealed with `mode`, or stored raw when it has none.
    struct ReplacedValue {
        std::string section;
        std::string name;
        std::vector<uint8_t> data;
        std::optional<KeySetMode> mode { KeySetMode::Installation };
    };
    // Deletes every section of `deleted` with its sub-keys, then writes every
    // value. False, with an error-log line and nothing changed, when a value
    // cannot be sealed or the registry refuses the change.
    bool replace_settings(const std::vector<std::string>& deleted, const std::vector<ReplacedValue>& written);

    // One entry of a numbered list: its values, by name.
    using ListEntry = std::vector<ReplacedValue>; // `section` is ignored
    // Deletes every numbered entry of `list` (three-digit and old plain
    // numbers alike) and writes `entries` as "LIST\000", "LIST\001", ...
    bool replace_numbered_list(std::string_view list, const std::vector<ListEntry>& entries);

    // --- The global state record, shared by every program of the machine.
    //
    // Each accessor holds "KOVRAGlobalMutex" only for its own registry read
    // (and write), never together with a record mutex, and reads the stored
    // record first, so it never works on a stale copy. A missing or damaged
    // record leaves the store's copy (at first the defaults) as it was.
    //
    // Every save also counts one more write of the record in memory only the
    // machine's own (root) processes can open ("KOVRAGlobalStateWrites"),
    // before the mutex is released. A getter whose copy was read at the count
    // that stands now returns the copy, without the mutex, the registry or the
    // cipher: nothing has changed the record since.

    // Waits without time-out for the mutex, then reads the record into the
    // copy. Every LockGlobalState is ended by SaveGlobalState or
    // ReleaseGlobalState on the same thread.
    void LockGlobalState();
    // Writes the copy and releases the mutex.
    void SaveGlobalState();
    // Releases the mutex without writing.
    void ReleaseGlobalState();
    // Sets "KOVRAStateChangeEvent" when its waiter (the alarm engine) holds it.
    void SignalStateChange();
    // The whole record in one read, for fields that must be seen together
    // (one getter after another can see another program's change half-way).
    GlobalState ReadGlobalState();

    int32_t GetFirstPictureLogged();
    void SetFirstPictureLogged(int32_t value);
    int32_t GetNtGroupsMade();
    void SetNtGroupsMade(int32_t value);
    int32_t GetUserLoginEnabled();
    void SetUserLoginEnabled(int32_t value);
    int32_t GetShowTip();
    void SetShowTip(int32_t value);
    int32_t GetTipIndex();
    void SetTipIndex(int32_t value);
    int32_t GetWebPreviewRequested();
    void SetWebPreviewRequested(int32_t value);
    // The dial-up line's users; never below 0.
    int32_t GetDialUpUserCount();
    void SetDialUpUserCount(int32_t value);
    // Both return the count they left, read in the same hold.
    int32_t IncrementDialUpUserCount();
    int32_t DecrementDialUpUserCount();
    SystemTimeFields GetCreationTime();
    kov::AlarmState GetAlarmState();
    void SetAlarmState(kov::AlarmState value);
    int32_t GetConsoleSessionId();
    void SetConsoleSessionId(int32_t value);
    // The 64 bytes of the copy; valid until the next accessor call.
    const uint8_t* GetInstallationId();
    int32_t GetSoundRequest();
    // Signals also when the request is unchanged, so a repeated one wakes the
    // engine again.
    void SetSoundRequest(int32_t value);
    int32_t GetSoundSeconds();
    void SetSoundSeconds(int32_t value);
    // The parties still busy with the current alarm; never below 0.
    int32_t GetAlarmBusyCount();
    void SetAlarmBusyCount(int32_t value);
    void IncrementAlarmBusyCount();
    void DecrementAlarmBusyCount();
    int32_t GetCamerasActive();
    void SetCamerasActive(int32_t value);
    int32_t GetAdministratorLoggedIn();
    void SetAdministratorLoggedIn(int32_t value);
    int32_t GetConsolePreviewRequested();
    void SetConsolePreviewRequested(int32_t value);
    int32_t UseUtc();
    void SetUseUtc(int32_t value);
    int32_t GetVersionNumber();
    void SetVersionNumber(int32_t value);
    // The zero-terminated text in the copy; valid until the next accessor call.
    const char* Version();
    // Keeps at most 31 characters and the terminating zero.
    void SetVersion(std::string_view text);
    int32_t GetDetectorsEnabled();
    void SetDetectorsEnabled(int32_t value);
    int32_t GetUserLoggedIn();
    void SetUserLoggedIn(int32_t value);
    int32_t GetEngineRunning();
    void SetEngineRunning(int32_t value);

private:
    // The stored form of a record; empty (and logged) when it may not be stored.
    std::vector<uint8_t> sealed_value(std::string_view section, std::string_view name, std::span<const uint8_t> data,
        KeySetMode);
    enum class SaveRule { Always, OnChange };
    enum class Signal { No, Yes, Always };
    int32_t read_global_field(int32_t GlobalState::*field);
    void set_global_field(int32_t GlobalState::*field, int32_t value, SaveRule, Signal);
    // Adds `step` within one hold; a count never goes below 0 (at 0 a
    // decrement writes nothing) nor past the largest int32. Returns the count
    // it left.
    int32_t change_global_count(int32_t GlobalState::*field, int32_t step, Signal);
    // Reads the record unless the copy is current (see above).
    void refresh_global_copy();
    // The machine's count of global-state writes, or null when this process
    // cannot share it (it then reads the registry every time).
    std::atomic<uint64_t>* global_write_count();

    OsVersion m_os_version;
    bool m_is_nt;
    KeySetStore m_key_sets;
    platform::NamedMutex m_global_mutex;
    GlobalState m_global_state;
    // Holds back error-log window notices while the global mutex is held.
    std::unique_ptr<ErrorLogNoticeDeferral> m_global_hold_notices;
    bool m_global_locked { false };
    // Opened at the first read of the record, once the machine is known.
    std::optional<platform::SharedMapping> m_global_writes;
    bool m_global_writes_tried { false };
    // The write count the copy was read at; none when it may be stale.
    std::optional<uint64_t> m_copy_write_count;
};

// The machine's registry key of a settings section ("Software\KOVRA\" + section).
std::string settings_key(std::string_view section);

// The event that tells the alarm engine a shared state changed, by the
// family's naming rule; the engine opens or creates it, others only set it.
std::string state_change_event_name();

} // namespace kov
