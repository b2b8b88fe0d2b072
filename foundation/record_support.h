// What the settings record classes share: their named mutex and its hold,
// bounded copies into fixed text fields, and the numbered lists of a section
// ("LIST\\000", "LIST\\001", ...) with the move of an entry stored under the
// old plain number ("LIST\\3") to its three-digit name.
#pragma once

#include "foundation/error_log.h"
#include "foundation/settings_store.h"
#include "platform/named_mutex.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

// The value that holds a record in its section.
inline constexpr char kRecordValueName[] = "Binary1";

// Opens or creates a record's mutex by the family's naming rules. A mutex that
// cannot be had is logged and the record works on without it.
platform::NamedMutex open_record_mutex(SettingsStore&, std::string_view base_name);

// Holds a record's mutex (when it is open) for its lifetime, with the error
// log's window notices deferred for the hold.
class RecordHold {
public:
    explicit RecordHold(platform::NamedMutex&);

private:
    ErrorLogNoticeDeferral m_deferral;
    std::optional<platform::NamedMutexGuard> m_guard;
};

// Copies at most N - 1 bytes of `text` (up to its first zero) into the field
// and zero-fills the rest, so the field is always terminated.
template<size_t N>
void set_text_field(char (&field)[N], std::string_view text)
{
    const size_t length = std::min(text.find('\0') == std::string_view::npos ? text.size() : text.find('\0'), N - 1);
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, N - length);
}

// The field's text: up to its first zero, or the whole field when a stored
// record holds no terminator.
template<size_t N>
std::string text_field(const char (&field)[N])
{
    return std::string(field, ::strnlen(field, N));
}

template<typename Record>
std::span<uint8_t> record_bytes(Record& record)
{
    return { reinterpret_cast<uint8_t*>(&record), sizeof(Record) };
}
template<typename Record>
std::span<const uint8_t> record_bytes(const Record& record)
{
    return { reinterpret_cast<const uint8_t*>(&record), sizeof(Record) };
}

// "LIST\\007": the section of entry 7 of a numbered list.
std::string numbered_section(std::string_view list, int number);
// "LIST\\7": where older programs kept it.
std::string old_numbered_section(std::string_view list, int number);

// Whether a sub-key's name is an entry's number ("007", or an old "7").
bool is_entry_number(std::string_view name);

// Reads every entry of a numbered list as one committed state: takes
// "KOVRAScrambleMutex" first, then one registry transaction that lists the
// entries and calls `read_entry` with each entry's section, in the order of
// their numbers; the store's reads made there join the transaction. Takes no
// record mutex. A list that another process replaces is seen old or new,
// never a mix. False when the registry could not be read (logged).
bool read_numbered_list(SettingsStore&, std::string_view list,
    const std::function<void(const std::string& section)>& read_entry);

// Every entry's "Binary1" opened into a copy of `defaults`; an entry whose
// value cannot be opened keeps the defaults.
template<typename Record>
std::vector<Record> read_numbered_records(SettingsStore& store, std::string_view list, const Record& defaults)
{
    std::vector<Record> records;
    read_numbered_list(store, list, [&](const std::string& section) {
        Record record = defaults;
        store.ReadValue(section, kRecordValueName, record_bytes(record), KeySetMode::Installation);
        records.push_back(record);
    });
    return records;
}

// One value of a numbered entry. An older entry may lack some values
// (`in_old_form` false): those keep what the buffer holds.
struct NumberedValue {
    std::string_view name;
    std::span<uint8_t> bytes;
    bool in_old_form { true };
};

enum class NumberedLoad { Loaded, Migrated, Missing };

// Reads entry `number` of the list: from its three-digit section when the
// first value is there; else from the old plain-number section, which is then
// written under the new name and deleted once the new one reads back. A value
// that is missing keeps the buffer's contents. The caller holds the record's
// mutex, if it has one.
NumberedLoad load_numbered_entry(SettingsStore&, std::string_view list, int number,
    std::initializer_list<NumberedValue> values);

// Writes every value of the entry under its three-digit section.
void save_numbered_entry(SettingsStore&, std::string_view list, int number,
    std::initializer_list<NumberedValue> values);

} // namespace kov
