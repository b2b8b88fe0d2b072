#include "foundation/settings_store.h"

#include "foundation/error_log.h"
#include "foundation/install_folders.h"
#include "foundation/module_ids.h"
#include "foundation/object_names.h"
#include "foundation/settings_value.h"
#include "platform/component_registration.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/random.h"
#include "platform/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <unistd.h>

namespace kov {

namespace {

using platform::Hive;
using platform::registry;

// The modules whose registered file tells where the program folder is, in
// the order they are tried.
constexpr std::array kProgramFolderClasses { CLSID_SOUND, CLSID_FTP, CLSID_CONNECT, CLSID_LOOP, CLSID_USER, CLSID_SMS,
    CLSID_EMAIL };

// The largest record the int32 length field of a value can describe.
constexpr size_t kLargestRecord = size_t(INT32_MAX) - kValueOverhead - kCipherBlockSize;


std::string sub_key(std::string_view key, std::string_view name)
{
    std::string path(key);
    path += '\\';
    path += name;
    return path;
}

// The generator of filler and names is seeded with the time once per
// process (a forked copy seeds its own), not at every store: stores are made
// often, and reseeding would replay the same sequence within a second.
void seed_generator_once_per_process()
{
    static std::atomic<pid_t> seeded_by { 0 };
    const pid_t self = ::getpid();
    if (seeded_by.exchange(self) != self)
        platform::seed_process_random_with_time();
}

bool is_string_type(uint32_t type)
{
    return type == platform::kRegString || type == platform::kRegExpandString;
}

// A stored string as a C program reads it: up to its first zero.
std::string text_of(const std::vector<uint8_t>& data)
{
    auto end = std::find(data.begin(), data.end(), uint8_t(0));
    return std::string(data.begin(), end);
}

bool enum_subkey_into(std::string_view key, size_t index, std::string& name, platform::SystemTime& last_write)
{
    auto subkey = registry().enum_subkey(Hive::LocalMachine, key, index);
    if (!subkey)
        return false;
    name = std::move(subkey->name);
    last_write = subkey->last_write;
    return true;
}

bool enum_value_into(std::string_view key, size_t index, std::string& name, uint32_t& type, std::vector<uint8_t>& data)
{
    auto value = registry().enum_value(Hive::LocalMachine, key, index);
    if (!value)
        return false;
    name = std::move(value->name);
    type = value->type;
    data = std::move(value->data);
    return true;
}

bool read_string_into(Hive hive, std::string_view key, std::string_view name, std::string& text)
{
    auto value = registry().get_value(hive, key, name);
    if (!value || !is_string_type(value->type))
        return false;
    text = text_of(value->data);
    return true;
}

std::string bad_length_text(size_t length)
{
    std::string text = length_error_text(length);
    if (length % kCipherBlockSize == 0)
        text += " (" + std::to_string(length) + " bytes, shorter than a value)";
    return text;
}

} // namespace

std::string settings_key(std::string_view section)
{
    std::string key = kSettingsKey;
    key += '\\';
    key += section;
    return key;
}

SettingsStore::SettingsStore()
    : m_is_nt(m_os_version.IsNt())
    , m_key_sets(platform::NamedMutex {})
    , m_global_state(default_global_state())
{
    seed_generator_once_per_process();

    if (auto scramble = KeySetStore::open_mutex())
        m_key_sets = KeySetStore(std::move(*scramble));
    else
        LogError("Mutex Error: " + scramble.error().message);

    // Who may use the mutex is settled when it is created (every local user),
    // so there is no separate step that could fail afterwards.
    auto global = platform::NamedMutex::open(kernel_object_name(kGlobalMutexName, KernelObjectKind::Mutex),
        platform::OpenMode::OpenOrCreate, platform::Grant::InteractiveUsers);
    if (global)
        m_global_mutex = std::move(*global);
    else
        platform::show_prompt({ "Mutex Error", global.error().message, platform::PromptIcon::Information,
            platform::PromptButtons::Ok });
}

SettingsStore::~SettingsStore() = default;

size_t SettingsStore::ReadValue(std::string_view section, std::string_view name, std::span<uint8_t> buffer, KeySetMode mode)
{
    auto value = registry().get_value(Hive::LocalMachine, settings_key(section), name);
    if (!value || value->type != platform::kRegBinary)
        return 0;
    std::vector<uint8_t>& stored = value->data;
    if (stored.size() < kSmallestValueSize || stored.size() % kCipherBlockSize != 0) {
        LogError(bad_length_text(stored.size()));
        return 0;
    }

    // A read writes nothing: the key set's filler is refreshed by the writes.
    auto loaded = LoadKeySet(mode);
    auto opened = open_settings_value(SettingsCipher(loaded.material()), stored);
    if (!opened.status) {
        LogError(opened.status.log_text());
        return 0;
    }
    // A record stored by a program with fewer fields fills the leading ones;
    // a longer one fills the buffer.
    const size_t count = std::min(opened.payload.size(), buffer.size());
    std::copy_n(opened.payload.begin(), count, buffer.begin());
    return count;
}

std::vector<uint8_t> SettingsStore::sealed_value(std::string_view section, std::string_view name,
    std::span<const uint8_t> data, KeySetMode mode)
{
    if (data.size() > kLargestRecord) {
        LogError("Crypt Length Error ! a record of " + std::to_string(data.size()) + " bytes is too long to store");
        return {};
    }
    auto loaded = LoadKeySet(mode);
    std::vector<uint8_t> value;
    // Sealed with damaged or unstored material, the value could never be
    // opened again: the record stored before is kept instead.
    if (loaded.intact())
        value = seal_settings_value(SettingsCipher(loaded.material()), data);
    SaveKeySet(loaded);
    // Material that could not be stored was reported by the load, or is the
    // lot of a process that may not write the settings at all.
    if (value.empty() && loaded.stored())
        LogError("Settings not saved, the key set is damaged: " + settings_key(section) + " " + std::string(name));
    return value;
}

void SettingsStore::WriteValue(std::string_view section, std::string_view name, std::span<const uint8_t> data, KeySetMode mode)
{
    const auto value = sealed_value(section, name, data, mode);
    if (!value.empty())
        (void)registry().set_value(Hive::LocalMachine, settings_key(section), name, platform::kRegBinary, value);
}

bool SettingsStore::write_value_if_missing(std::string_view section, std::string_view name,
    std::span<const uint8_t> data, KeySetMode mode)
{
    const auto value = sealed_value(section, name, data, mode);
    if (value.empty())
        return false;
    bool wrote = false;
    const std::string key = settings_key(section);
    auto status = registry().transaction(Hive::LocalMachine, [&](platform::RegistryBatch& batch) -> platform::Status {
        auto existing = batch.get_value(key, name);
        if (existing)
            return {};
        if (existing.error().code != platform::ErrorCode::NotFound)
            return existing.error();
        auto written = batch.set_value(key, name, platform::kRegBinary, value);
        wrote = bool(written);
        return written;
    });
    return status && wrote;
}

size_t SettingsStore::ReadRaw(std::string_view section, std::string_view name, std::span<uint8_t> buffer)
{
    auto value = registry().get_value(Hive::LocalMachine, settings_key(section), name);
    if (!value || value->type != platform::kRegBinary || value->data.size() > buffer.size())
        return 0;
    std::copy(value->data.begin(), value->data.end(), buffer.begin());
    return value->data.size();
}

void SettingsStore::WriteRaw(std::string_view section, std::string_view name, std::span<const uint8_t> data)
{
    (void)registry().set_value(Hive::LocalMachine, settings_key(section), name, platform::kRegBinary, data);
}

bool SettingsStore::EnumSettingsSubkey(std::string_view section, size_t index, std::string& name, platform::SystemTime& last_write)
{
    return enum_subkey_into(settings_key(section), index, name, last_write);
}

bool SettingsStore::DeleteSettingsSubkey(std::string_view section, std::string_view subkey)
{
    if (subkey.empty()) // would name the section itself
        return false;
    return registry().delete_key(Hive::LocalMachine, sub_key(settings_key(section), subkey)).ok();
}

bool SettingsStore::EnumSettingsValue(std::string_view section, size_t index, std::string& name, uint32_t& type,
    std::vector<uint8_t>& data)
{
    return enum_value_into(settings_key(section), index, name, type, data);
}

bool SettingsStore::EnumSubkey(std::string_view key, size_t index, std::string& name, platform::SystemTime& last_write)
{
    return enum_subkey_into(key, index, name, last_write);
}

bool SettingsStore::EnumValue(std::string_view key, size_t index, std::string& name, uint32_t& type, std::vector<uint8_t>& data)
{
    return enum_value_into(key, index, name, type, data);
}

bool SettingsStore::DeleteValueAndKey(std::string_view key, std::string_view name)
{
    if (name.empty()) // the sub-key would be the key itself
        return false;
    bool value_deleted = registry().delete_value(Hive::LocalMachine, key, name).ok();
    bool key_deleted = registry().delete_key(Hive::LocalMachine, sub_key(key, name)).ok();
    return value_deleted && key_deleted;
}

void SettingsStore::WriteString(std::string_view key, std::string_view name, std::string_view text)
{
    (void)registry().set_string(Hive::LocalMachine, key, name, text, platform::Terminator::Omitted);
}

void SettingsStore::WriteStringEx(std::string_view key, std::string_view name, std::string_view text)
{
    (void)registry().set_string(Hive::LocalMachine, key, name, text, platform::Terminator::Included);
}

bool SettingsStore::ReadString(std::string_view key, std::string_view name, std::string& text)
{
    return read_string_into(Hive::LocalMachine, key, name, text);
}

size_t SettingsStore::ReadStringOrDefault(std::string_view key, std::string_view name, std::string_view fallback, std::string& text)
{
    auto value = registry().get_value(Hive::LocalMachine, key, name);
    if (value && value->type == platform::kRegString)
        text = text_of(value->data);
    else
        text = fallback;
    return text.size();
}

bool SettingsStore::ReadClassesRootString(std::string_view key, std::string_view name, std::string& text)
{
    return read_string_into(Hive::ClassesRoot, key, name, text);
}

std::string SettingsStore::BinFolder()
{
    for (const auto& clsid : kProgramFolderClasses) {
        std::string module;
        if (!ReadClassesRootString(platform::server_key(clsid), "", module))
            continue;
        std::string folder = folder_of_module_file(module);
        if (folder.empty())
            continue;
        std::string remembered;
        if (!ReadString(kUninstallKey, kProgramFolderValueName, remembered) || remembered != folder)
            WriteString(kUninstallKey, kProgramFolderValueName, folder);
        return folder;
    }
    std::string remembered;
    if (ReadString(kUninstallKey, kProgramFolderValueName, remembered) && !remembered.empty())
        return remembered;
    // A process that may not read the machine's settings, or a machine with
    // nothing registered yet: the installation this machine was set up with.
    return platform::machine().bin_dir;
}

std::string SettingsStore::RootFolder()
{
    return root_of_bin_folder(BinFolder());
}

void SettingsStore::LogError(std::string_view text)
{
    write_error_log(RootFolder(), text);
}

bool SettingsStore::Seal(std::span<uint8_t> buffer, KeySetMode mode)
{
    if (buffer.empty() || buffer.size() % kCipherBlockSize != 0) {
        LogError(length_error_text(buffer.size()));
        return false;
    }
    auto loaded = LoadKeySet(mode);
    bool sealed = loaded.stored() && SettingsCipher(loaded.material()).Seal(buffer).ok();
    SaveKeySet(loaded);
    return sealed;
}

bool SettingsStore::Open(std::span<uint8_t> buffer, KeySetMode mode)
{
    if (buffer.empty() || buffer.size() % kCipherBlockSize != 0) {
        LogError(length_error_text(buffer.size()));
        return false;
    }
    auto loaded = LoadKeySet(mode);
    auto opened = SettingsCipher(loaded.material()).Open(buffer);
    if (!opened)
        LogError(opened.log_text());
    return opened.ok();
}

LoadedKeySet SettingsStore::LoadKeySet(KeySetMode mode)
{
    auto loaded = m_key_sets.LoadKeySet(mode);
    // Logged once the scramble mutex is released.
    for (const auto& problem : loaded.problems())
        LogError(problem);
    return loaded;
}

void SettingsStore::SaveKeySet(const LoadedKeySet& loaded)
{
    m_key_sets.SaveKeySet(loaded);
}

void SettingsStore::WriteKeyMask(std::span<const uint8_t, kKeyValueSize> value)
{
    m_key_sets.WriteKeyMask(value);
}

} // namespace kov
