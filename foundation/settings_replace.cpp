// The settings store's replacement of whole lists in one registry transaction.
#include "foundation/record_support.h"
#include "foundation/settings_store.h"
#include "foundation/settings_value.h"
#include "platform/registry.h"

#include <map>

namespace kov {

namespace {

using platform::ErrorCode;
using platform::Hive;
using platform::registry;
using platform::RegistryBatch;
using platform::Status;

// Deletes the key with everything below it; a missing key is no failure.
Status delete_tree(RegistryBatch& batch, const std::string& key)
{
    // The sub-key list is fetched before anything is deleted, so the loop below does not depend on
    // a key that is shrinking.
    auto subkeys = batch.subkeys(key);
    if (!subkeys)
        return subkeys.error().code == ErrorCode::NotFound ? Status {} : Status { subkeys.error() };
    for (const auto& subkey : *subkeys) {
        // Goes depth first: for A\B\C the order is C, B, A, so each key has lost its children by
        // the time it is deleted itself. The first real error stops the walk and is handed up to
        // the caller's transaction.
        if (auto deleted = delete_tree(batch, key + "\\" + subkey.name); !deleted.ok())
            return deleted;
    }
    auto deleted = batch.delete_key(key);
    if (!deleted.ok() && deleted.error().code != ErrorCode::NotFound)
        return deleted;
    return {};
}

// The key set of one mode, loaded once for every value it seals.
struct SealingKeySet {
    LoadedKeySet loaded;
    // Holds tables expanded from the material, not a reference to it, so moving the loaded set
    // into the map leaves the cipher valid.
    SettingsCipher cipher;
};

} // namespace

// Deletes run before writes, so a value may go into a section that is also listed as deleted. An
// error returned by the lambda ends the transaction as failed.
bool SettingsStore::replace_settings(const std::vector<std::string>& deleted, const std::vector<ReplacedValue>& written)
{
    // replace_numbered_list calls this with its own hold in place, so the hold must nest on one
    // thread.
    ScrambleHold scramble;
    auto replaced = registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        for (const auto& section : deleted) {
            if (auto done = delete_tree(batch, settings_key(section)); !done.ok())
                return done;
        }
        // Filled on first use: five values in two modes load two key sets, and raw values load
        // none.
        std::map<KeySetMode, SealingKeySet> key_sets;
        for (const auto& value : written) {
            std::vector<uint8_t> stored = value.data;
            if (value.mode) {
                auto found = key_sets.find(*value.mode);
                if (found == key_sets.end()) {
                    auto loaded = LoadKeySet(*value.mode);
                    SettingsCipher cipher(loaded.material());
                    found = key_sets.emplace(*value.mode, SealingKeySet { std::move(loaded), std::move(cipher) }).first;
                }
                // Sealed with damaged material, the value could never be opened again.
                if (!found->second.loaded.intact())
                    return platform::Error { ErrorCode::Io, "the key set is damaged" };
                stored = seal_settings_value(found->second.cipher, value.data);
            }
            if (auto done = batch.set_value(settings_key(value.section), value.name, platform::kRegBinary, stored);
                !done.ok())
                return done;
        }
        // Saved once per mode after the last value, not once per value.
        for (const auto& [mode, key_set] : key_sets)
            SaveKeySet(key_set.loaded);
        return {};
    });
    if (!replaced.ok()) {
        LogError("The settings were not replaced: " + replaced.error().message);
        return false;
    }
    return true;
}

bool SettingsStore::replace_numbered_list(std::string_view list, const std::vector<ListEntry>& entries)
{
    ScrambleHold scramble;
    // Tells a failed replace_settings apart from a failure of the outer transaction.
    bool written = false;
    auto replaced = registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        std::vector<std::string> deleted;
        auto present = batch.subkeys(settings_key(list));
        if (present) {
            for (const auto& subkey : *present) {
                // Sub-keys that are not entry numbers survive the replacement.
                if (is_entry_number(subkey.name))
                    deleted.push_back(std::string(list) + "\\" + subkey.name);
            }
        } else if (present.error().code != ErrorCode::NotFound) {
            return present.error();
        }
        std::vector<ReplacedValue> values;
        for (size_t number = 0; number < entries.size(); ++number) {
            for (ReplacedValue value : entries[number]) {
                // Position decides the number: with entries 000 to 002 stored and one new entry,
                // all three are deleted and only 000 is written. An entry without values leaves
                // its number unused.
                value.section = numbered_section(list, int(number));
                values.push_back(std::move(value));
            }
        }
        // Its own savepoint: logged there, undone here as a whole.
        written = replace_settings(deleted, values);
        return written ? Status {} : Status { platform::Error { ErrorCode::Io, "the entries were not written" } };
    });
    // When written is true, replace_settings has succeeded, so this failure belongs to the outer
    // transaction and has not been logged yet.
    if (written && !replaced.ok())
        LogError("The list " + std::string(list) + " was not replaced: " + replaced.error().message);
    return written && replaced.ok();
}

} // namespace kov
