/*
 * Keeps records as numbered subkeys of a list, and opens and holds the mutexes that go with them.
 * An entry is looked for under its padded name first and then under its old unpadded one, from
 * which it is moved. The first value a caller lists stands for the whole entry: if it cannot be
 * read, the entry counts as missing. The list functions take no RecordHold themselves.
 */
#include "foundation/record_support.h"

#include "foundation/object_names.h"
#include "platform/registry.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kov {

platform::NamedMutex open_record_mutex(SettingsStore& store, std::string_view base_name)
{
    auto mutex = platform::NamedMutex::open(kernel_object_name(base_name, KernelObjectKind::Mutex),
        platform::OpenMode::OpenOrCreate);
    if (!mutex) {
        store.LogError("Cannot open the mutex " + std::string(base_name) + ": " + mutex.error().message);
        return {};
    }
    return std::move(*mutex);
}

RecordHold::RecordHold(platform::NamedMutex& mutex)
{
    // A mutex that did not open, or could not be acquired, leaves m_guard empty; the constructor
    // reports neither.
    if (!mutex.is_open())
        return;
    auto guard = mutex.acquire();
    if (guard)
        m_guard.emplace(std::move(*guard));
}

bool is_entry_number(std::string_view name)
{
    // The search also gives npos for an empty name, so that case needs its own test.
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

bool read_numbered_list(SettingsStore& store, std::string_view list,
    const std::function<void(const std::string& section)>& read_entry)
{
    ScrambleHold scramble;
    auto read = platform::registry().transaction(platform::Hive::LocalMachine,
        [&](platform::RegistryBatch& batch) -> platform::Status {
            auto present = batch.subkeys(settings_key(list));
            // A list that does not exist counts as an empty one: no entry is read and the function
            // returns true.
            if (!present)
                return present.error().code == platform::ErrorCode::NotFound ? platform::Status {}
                                                                              : platform::Status { present.error() };
            std::vector<std::pair<unsigned long, std::string>> entries;
            for (const auto& subkey : *present) {
                // At most nine digits, so the number fits a 32-bit unsigned long and std::stoul
                // cannot throw.
                if (is_entry_number(subkey.name) && subkey.name.size() < 10)
                    entries.emplace_back(std::stoul(subkey.name), subkey.name);
            }
            // Sorts by number, since text order would put "10" before "9". For equal numbers the
            // name decides: "007" comes before "7", and both are read.
            std::sort(entries.begin(), entries.end());
            for (const auto& entry : entries)
                read_entry(std::string(list) + "\\" + entry.second);
            return {};
        });
    if (!read.ok()) {
        store.LogError("The list " + std::string(list) + " could not be read: " + read.error().message);
        return false;
    }
    return true;
}

std::string numbered_section(std::string_view list, int number)
{
    char digits[16];
    // Pads to at least three digits: 7 becomes "007", while 1234 stays "1234".
    std::snprintf(digits, sizeof digits, "%3.3d", number);
    return std::string(list) + "\\" + digits;
}

std::string old_numbered_section(std::string_view list, int number)
{
    return std::string(list) + "\\" + std::to_string(number);
}

NumberedLoad load_numbered_entry(SettingsStore& store, std::string_view list, int number,
    std::initializer_list<NumberedValue> values)
{
    if (values.size() == 0)
        return NumberedLoad::Missing;
    const NumberedValue& first = *values.begin();

    const std::string section = numbered_section(list, number);
    if (store.ReadValue(section, first.name, first.bytes, KeySetMode::Installation) > 0) {
        for (auto it = values.begin() + 1; it != values.end(); ++it)
            store.ReadValue(section, it->name, it->bytes, KeySetMode::Installation);
        return NumberedLoad::Loaded;
    }

    const std::string old_section = old_numbered_section(list, number);
    // For 7 the names are "007" and "7"; from 100 up they are equal and this repeats the read
    // above.
    if (store.ReadValue(old_section, first.name, first.bytes, KeySetMode::Installation) == 0)
        return NumberedLoad::Missing;
    for (auto it = values.begin() + 1; it != values.end(); ++it) {
        // A value that the old form lacks keeps what the caller put in its buffer, and that is
        // saved as its value in the new entry.
        if (it->in_old_form)
            store.ReadValue(old_section, it->name, it->bytes, KeySetMode::Installation);
    }
    save_numbered_entry(store, list, number, values);
    // The old entry goes only once the new one is really there.
    std::vector<uint8_t> check(first.bytes.size());
    // Reads into a buffer of its own, so that the loaded value stays untouched. If nothing comes
    // back, the old entry stays and the result is still Migrated.
    if (store.ReadValue(section, first.name, check, KeySetMode::Installation) > 0)
        store.DeleteSettingsSubkey(list, std::to_string(number));
    return NumberedLoad::Migrated;
}

void save_numbered_entry(SettingsStore& store, std::string_view list, int number,
    std::initializer_list<NumberedValue> values)
{
    const std::string section = numbered_section(list, number);
    // The outcome of a write is not passed on, which is why load_numbered_entry reads back before
    // it deletes.
    for (const auto& value : values)
        store.WriteValue(section, value.name, value.bytes, KeySetMode::Installation);
}

} // namespace kov
