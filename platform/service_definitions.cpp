/*
 * Keeps service definitions as registry keys below kServicesKey. The operations that record, read,
 * change, erase and list services each do their registry work in one LocalMachine transaction.
 * Those that take an existing service first look up the spelling under which it is recorded, as
 * names match without regard to case. Reading is lenient and puts defaults in place of malformed
 * values, while a definition has to pass check_service_config() before it is written. String lists
 * and failure actions pass through the byte encoders and decoders at the end.
 */
#include "platform/service_definitions.h"

#include "platform/name_case.h"
#include "platform/registry.h"

#include <algorithm>
#include <cstring>

namespace kov::platform {

namespace {

constexpr size_t kLongestName = 128;
// Counted in bytes, not characters, as is the limit for names.
constexpr size_t kLongestText = 2048;
constexpr uint32_t kNormalErrorControl = 1;
constexpr uint32_t kRestartAction = 1;
// In the reset field this value means that there is no reset period, so a real period must stay
// below it.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
// Five 32-bit fields: reset period, two unused here, number of actions, and offset of the actions.
constexpr size_t kFailureHeaderSize = 20;
// Two 32-bit fields: the kind of action and its delay in milliseconds.
constexpr size_t kFailureActionSize = 8;

constexpr char kTypeValue[] = "Type";
constexpr char kStartValue[] = "Start";
constexpr char kErrorControlValue[] = "ErrorControl";
constexpr char kImagePathValue[] = "ImagePath";
constexpr char kArgumentsValue[] = "Arguments";
constexpr char kDisplayNameValue[] = "DisplayName";
constexpr char kAccountValue[] = "ObjectName";
constexpr char kDependenciesValue[] = "DependOnService";
constexpr char kDescriptionValue[] = "Description";
constexpr char kFailureActionsValue[] = "FailureActions";

// Valid service names contain no backslash, so a name adds exactly one level below kServicesKey.
std::string key_of(std::string_view name)
{
    return std::string(kServicesKey) + "\\" + std::string(name);
}

// Lowest byte first, whatever the machine's own order: 20 becomes 14 00 00 00.
void put_u32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

// The caller must have made sure that four bytes exist at `offset`; nothing is tested here.
uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(bytes[offset + size_t(i)]) << (8 * i);
    return value;
}

// Only a view: the vector has to outlive the call that uses it.
std::span<const uint8_t> as_bytes(const std::vector<uint8_t>& bytes) { return { bytes.data(), bytes.size() }; }

// The spelling under which `name` is recorded, when it is.
Result<std::string> recorded_name(RegistryBatch& batch, std::string_view name)
{
    // The keys are walked because the caller's spelling may differ: asking for "spooler" finds
    // "Spooler", and callers go on with the recorded form. Without a services key there is no
    // service, which gives the same NotFound.
    auto keys = batch.subkeys(kServicesKey);
    if (!keys.ok()) {
        if (keys.error().code == ErrorCode::NotFound)
            return make_error(ErrorCode::NotFound, "no service \"" + std::string(name) + "\"");
        return keys.error();
    }
    for (auto& key : *keys) {
        if (equal_without_case(key.name, name))
            return key.name;
    }
    return make_error(ErrorCode::NotFound, "no service \"" + std::string(name) + "\"");
}

// Writes the complete definition, for a new key and an existing one alike. The account is written
// as LocalSystem whatever the config holds, which fits because check_service_config() admits only
// that or none.
Status write_values(RegistryBatch& batch, const ServiceConfig& config)
{
    auto key = key_of(config.name);
    KOV_TRY(batch.create_key(key));
    KOV_TRY(batch.set_dword(key, kTypeValue, uint32_t(config.type)));
    KOV_TRY(batch.set_dword(key, kStartValue, uint32_t(config.start_type)));
    KOV_TRY(batch.set_dword(key, kErrorControlValue, kNormalErrorControl));
    KOV_TRY(batch.set_string(key, kImagePathValue, config.binary_path, Terminator::Included, kRegExpandString));
    KOV_TRY(batch.set_string(key, kDisplayNameValue, config.display_name, Terminator::Included));
    KOV_TRY(batch.set_string(key, kAccountValue, kLocalSystemAccount, Terminator::Included));

    // An optional part that is empty has its value deleted, so an update that clears the
    // description leaves no old one behind. On a new key there is nothing to delete, hence
    // NotFound is fine.
    auto set_or_drop = [&](const char* value, bool present, uint32_t type, const std::vector<uint8_t>& data) -> Status {
        if (present)
            return batch.set_value(key, value, type, as_bytes(data));
        auto dropped = batch.delete_value(key, value);
        if (!dropped.ok() && dropped.error().code != ErrorCode::NotFound)
            return dropped.error();
        return {};
    };
    KOV_TRY(set_or_drop(kArgumentsValue, !config.arguments.empty(), kRegMultiString,
        encode_multi_string(config.arguments)));
    KOV_TRY(set_or_drop(kDependenciesValue, !config.dependencies.empty(), kRegMultiString,
        encode_multi_string(config.dependencies)));
    // The bytes are built by hand because set_or_drop takes raw data, so the closing zero has to
    // be added here.
    std::vector<uint8_t> description(config.description.begin(), config.description.end());
    description.push_back(0);
    KOV_TRY(set_or_drop(kDescriptionValue, !config.description.empty(), kRegString, description));
    // The argument is evaluated even when the value is to be dropped, so an absent optional must
    // not be dereferenced.
    KOV_TRY(set_or_drop(kFailureActionsValue, config.failure_actions.has_value(), kRegBinary,
        config.failure_actions ? encode_failure_actions(*config.failure_actions) : std::vector<uint8_t> {}));
    return {};
}

std::string text_of(const RegistryValue& value)
{
    // Removes one closing zero if there is one, so text stored with or without a terminator reads
    // the same.
    std::string text(value.data.begin(), value.data.end());
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// A definition from the key's values; what is missing or malformed takes
// its default, but a key without a program is no service.
Result<ServiceConfig> read_values(RegistryBatch& batch, const std::string& name)
{
    auto values = batch.values(key_of(name));
    if (!values.ok())
        return values.error();
    ServiceConfig config;
    config.name = name;
    // Stands until a DisplayName value replaces it.
    config.display_name = name;
    bool has_program = false;
    for (const auto& value : *values) {
        auto is = [&](const char* wanted) { return equal_without_case(value.name, wanted); };
        // The exact size matters: get_u32() below relies on four bytes being there.
        bool dword = value.type == kRegDword && value.data.size() == 4;
        bool text = value.type == kRegString || value.type == kRegExpandString;
        if (is(kTypeValue) && dword) {
            // Only bit 0x100 is looked at: 0x110 reads as interactive, 0x10 and 0x20 as a plain
            // own process.
            config.type = (get_u32(value.data, 0) & 0x100) ? ServiceType::InteractiveOwnProcess : ServiceType::OwnProcess;
        } else if (is(kStartValue) && dword) {
            // Any start value other than Automatic becomes OnDemand, so an unknown number does not
            // start a service by itself.
            config.start_type
                = get_u32(value.data, 0) == uint32_t(ServiceStartType::Automatic) ? ServiceStartType::Automatic : ServiceStartType::OnDemand;
        } else if (is(kImagePathValue) && text) {
            config.binary_path = text_of(value);
            // A relative or empty path counts as no program, and the key is then reported as no
            // service at all.
            has_program = !config.binary_path.empty() && config.binary_path[0] == '/';
        } else if (is(kDisplayNameValue) && text) {
            config.display_name = text_of(value);
        } else if (is(kAccountValue) && text) {
            config.account = text_of(value);
        } else if (is(kDescriptionValue) && text) {
            config.description = text_of(value);
        } else if (is(kArgumentsValue) && value.type == kRegMultiString) {
            config.arguments = decode_multi_string(value.data);
        } else if (is(kDependenciesValue) && value.type == kRegMultiString) {
            config.dependencies = decode_multi_string(value.data);
        } else if (is(kFailureActionsValue) && value.type == kRegBinary) {
            config.failure_actions = decode_failure_actions(value.data);
        }
    }
    if (!has_program)
        return make_error(ErrorCode::NotFound, "\"" + name + "\" is no service: it has no program");
    return config;
}

Status erase_key(RegistryBatch& batch, const std::string& key)
{
    // Works from the deepest key upwards, so each key has lost its children when it is deleted.
    // The first failure stops the walk and leaves the parents in place.
    auto children = batch.subkeys(key);
    if (!children.ok())
        return children.error();
    for (const auto& child : *children)
        KOV_TRY(erase_key(batch, key + "\\" + child.name));
    return batch.delete_key(key);
}

bool is_plain_text(std::string_view text)
{
    // The parameter is unsigned on purpose: as a signed char, the UTF-8 byte 0xC3 would be
    // negative and pass for a control character. Tabs and line breaks are refused too.
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

} // namespace

bool is_valid_service_name(std::string_view name)
{
    // Dots and dashes are allowed inside a name but not in front: "a-b.c" passes, "-a" and ".a" do
    // not.
    if (name.empty() || name.size() > kLongestName || name[0] == '-' || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == '.';
    });
}

Status check_service_text(std::string_view what, std::string_view text)
{
    // Refusing control characters also keeps out the zero byte, which would split a string in a
    // stored list.
    if (text.size() > kLongestText || !is_plain_text(text))
        return make_error(ErrorCode::InvalidArgument, std::string(what) + ": control characters or too long");
    return {};
}

Status check_service_config(const ServiceConfig& config)
{
    auto refuse = [&](const std::string& why) {
        return make_error(ErrorCode::InvalidArgument, "service \"" + config.name + "\": " + why);
    };
    if (!is_valid_service_name(config.name))
        return refuse("a service name is letters, digits, '_', '-' and '.'");
    // Compared without case, so no other spelling of the reserved name can be recorded.
    if (equal_without_case(config.name, kAlwaysRunningService))
        return refuse("that service is the system's own");
    if (config.binary_path.empty() || config.binary_path[0] != '/')
        return refuse("the program needs an absolute path");
    KOV_TRY(check_service_text("the program path", config.binary_path));
    KOV_TRY(check_service_text("the display name", config.display_name));
    KOV_TRY(check_service_text("the description", config.description));
    for (const auto& argument : config.arguments)
        KOV_TRY(check_service_text("an argument", argument));
    // Only the form of a dependency is checked, not whether it is recorded, so services can be
    // recorded in any order.
    for (const auto& dependency : config.dependencies) {
        if (!is_valid_service_name(dependency))
            return refuse("dependency \"" + dependency + "\" is no service name");
        if (equal_without_case(dependency, config.name))
            return refuse("a service cannot depend on itself");
    }
    // No account at all is accepted and is written as LocalSystem.
    if (!config.account.empty() && !equal_without_case(config.account, kLocalSystemAccount))
        return refuse("services run as LocalSystem only, not as \"" + config.account + "\"");
    if (config.failure_actions && config.failure_actions->restart_delay.count() < 0)
        return refuse("a negative restart delay");
    return {};
}

Status record_service(const ServiceConfig& config)
{
    KOV_TRY(check_service_config(config));
    return registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        // Here a successful lookup is the refusal: with "web" recorded, "Web" already exists. Only
        // NotFound leads on to the write; other errors are passed back.
        auto existing = recorded_name(batch, config.name);
        if (existing.ok())
            return make_error(ErrorCode::AlreadyExists, "the service \"" + *existing + "\" exists");
        if (existing.error().code != ErrorCode::NotFound)
            return existing.error();
        return write_values(batch, config);
    });
}

Result<ServiceConfig> read_service(std::string_view name)
{
    // Reported as not found, not as a bad argument, because record_service() admits no such name.
    if (!is_valid_service_name(name))
        return make_error(ErrorCode::NotFound, "no service \"" + std::string(name) + "\"");
    // Carries the definition out of the lambda, whose return value is only a Status. It is filled
    // on the one path that reports success.
    std::optional<ServiceConfig> found;
    auto status = registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        auto recorded = recorded_name(batch, name);
        if (!recorded.ok())
            return recorded.error();
        auto config = read_values(batch, *recorded);
        if (!config.ok())
            return config.error();
        found = std::move(*config);
        return {};
    });
    if (!status.ok())
        return status.error();
    return std::move(*found);
}

Status update_service(std::string_view name, const std::function<void(ServiceConfig&)>& change)
{
    if (!is_valid_service_name(name))
        return make_error(ErrorCode::NotFound, "no service \"" + std::string(name) + "\"");
    return registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        auto recorded = recorded_name(batch, name);
        if (!recorded.ok())
            return recorded.error();
        auto config = read_values(batch, *recorded);
        if (!config.ok())
            return config.error();
        // The callback sees the definition with defaults already filled in, and those are written
        // back with its changes.
        change(*config);
        // The name is put back because write_values() takes the key from it: a callback that
        // altered it would otherwise write a second service and leave the first unchanged.
        config->name = *recorded;
        // The whole definition is checked, not just the change. A key recorded with another
        // account is therefore refused until the callback sets an accepted one.
        KOV_TRY(check_service_config(*config));
        return write_values(batch, *config);
    });
}

Status erase_service(std::string_view name)
{
    if (!is_valid_service_name(name))
        return make_error(ErrorCode::NotFound, "no service \"" + std::string(name) + "\"");
    return registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        auto recorded = recorded_name(batch, name);
        if (!recorded.ok())
            return recorded.error();
        // Uses only the recorded name and does not read the definition, so a key without a program
        // can be erased too.
        return erase_key(batch, key_of(*recorded));
    });
}

Result<std::vector<ServiceConfig>> recorded_services()
{
    std::vector<ServiceConfig> services;
    auto status = registry().transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        auto keys = batch.subkeys(kServicesKey);
        // No services key yet means no services: the list is empty and the call succeeds.
        if (!keys.ok())
            return keys.error().code == ErrorCode::NotFound ? Status() : Status(keys.error());
        for (const auto& key : *keys) {
            if (!is_valid_service_name(key.name))
                continue;
            auto config = read_values(batch, key.name);
            // Keys that hold no usable definition are passed over, so one of them does not cost
            // the caller the whole list.
            if (config.ok())
                services.push_back(std::move(*config));
        }
        return {};
    });
    if (!status.ok())
        return status.error();
    return services;
}

// Each string ends with a zero and one more zero closes the list: "-a" and "b" give 2D 61 00 62 00
// 00, and an empty list gives a single 00.
std::vector<uint8_t> encode_multi_string(const std::vector<std::string>& strings)
{
    std::vector<uint8_t> bytes;
    for (const auto& text : strings) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    return bytes;
}

// Cuts at each zero and stops at the first empty string; bytes after that are ignored.
std::vector<std::string> decode_multi_string(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> strings;
    std::string current;
    for (uint8_t byte : bytes) {
        if (byte != 0) {
            current.push_back(char(byte));
            continue;
        }
        if (current.empty())
            break; // the closing empty string
        strings.push_back(std::move(current));
        // A moved-from string has no defined content, so it is cleared before the next one is
        // gathered.
        current.clear();
    }
    if (!current.empty())
        strings.push_back(std::move(current)); // a value cut short keeps its last string
    return strings;
}

std::vector<uint8_t> encode_failure_actions(const FailureActions& actions)
{
    std::vector<uint8_t> bytes;
    // A given period is capped one below kInfinite, so that a very long one is not read back as
    // none. 86400 seconds become 80 51 01 00.
    put_u32(bytes, actions.reset_period ? uint32_t(std::min<int64_t>(actions.reset_period->count(), kInfinite - 1)) : kInfinite);
    put_u32(bytes, 0); // reboot message
    put_u32(bytes, 0); // command
    put_u32(bytes, 1); // one action
    put_u32(bytes, kFailureHeaderSize); // where the actions start
    put_u32(bytes, kRestartAction);
    // A delay too large for 32 bits is cut to the largest value instead of wrapping round. 60000
    // ms become 60 EA 00 00, and the whole block is 28 bytes.
    put_u32(bytes, uint32_t(std::clamp<int64_t>(actions.restart_delay.count(), 0, kInfinite)));
    return bytes;
}

std::optional<FailureActions> decode_failure_actions(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kFailureHeaderSize)
        return std::nullopt;
    uint32_t count = get_u32(bytes, 12);
    // The stored count is not relied on alone: 28 bytes have room for one action, so a count of 5
    // still reads just one.
    size_t room = (bytes.size() - kFailureHeaderSize) / kFailureActionSize;
    for (size_t i = 0; i < std::min<size_t>(count, room); ++i) {
        size_t offset = kFailureHeaderSize + i * kFailureActionSize;
        // The first restart action supplies the delay; other kinds before it are skipped and later
        // actions are not looked at.
        if (get_u32(bytes, offset) != kRestartAction)
            continue;
        FailureActions actions;
        actions.restart_delay = Millis(get_u32(bytes, offset + 4));
        uint32_t reset = get_u32(bytes, 0);
        // Without a reset period the field stays empty, which the encoder turns back into
        // kInfinite.
        if (reset != kInfinite)
            actions.reset_period = std::chrono::seconds(reset);
        return actions;
    }
    // A block without a restart action reads as no failure actions, the same as one too short for
    // its header.
    return std::nullopt;
}

} // namespace kov::platform
