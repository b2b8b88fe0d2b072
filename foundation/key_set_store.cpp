/*
 * Loads, creates and rewrites the settings cipher's key material, kept as separate registry values
 * that each hold filler, a payload and a checksum. LoadKeySet reads the parts, makes random ones
 * for those missing, and assembles the tables and the key from the payloads. SaveKeySet later
 * writes the same payloads back in new filler, but only where the registry still agrees with the
 * load. The state of each part carries the outcome of the load to the save and decides whether it
 * may be written. Registry access to the set runs under a hold of the scramble mutex.
 */
#include "foundation/key_set_store.h"

#include "foundation/error_log.h"
#include "foundation/object_names.h"
#include "platform/random.h"
#include "platform/registry.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <strings.h>

namespace kov {

namespace {

using platform::Hive;
using platform::RegistryValue;

constexpr char kKeySetKey[] = "Software\\KOVRA\\KOVRA";
// Ties this path to the section name: changing one alone does not compile.
static_assert(std::string_view(kKeySetKey).ends_with(kKeySetSection));

// Indexed by KeyPart, so the entries follow the enum and not their numbers; reordering them would
// load stored parts as the wrong kind. An installation set has no mask, hence the null.
constexpr std::array<const char*, 7> kInstallationPartNames { "Binary2", "Binary6", "Binary4", "Binary3", "Binary7",
    "Binary5", nullptr };
constexpr std::array<const char*, 7> kServerPartNames { "Binary8", "Binary12", "Binary10", "Binary9", "Binary13",
    "Binary11", kKeyMaskValueName };

size_t index_of(KeyPart part) { return static_cast<size_t>(part); }

uint8_t filler_byte()
{
    return uint8_t(platform::process_random() / 128);
}

// Replaces only the leading filler. The checksum no longer fits afterwards, so the value must pass
// through stored_form before it is written.
void refresh_filler(std::vector<uint8_t>& plain)
{
    std::generate_n(plain.begin(), kKeyPartFillerSize, filler_byte);
}

// The result points into `plain` and is valid only while that vector lives unchanged.
std::span<const uint8_t> payload_of(const std::vector<uint8_t>& plain, KeyPart kind)
{
    return std::span<const uint8_t>(plain).subspan(kKeyPartFillerSize, key_part_payload_size(kind));
}

// A part's plain value around `payload`: new filler before and after, checksum.
std::vector<uint8_t> make_part(KeyPart kind, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> plain(key_part_value_size(key_part_payload_size(kind)));
    // Filler goes over the whole value first and the payload over its middle; the checksum comes
    // last because it covers both.
    std::generate(plain.begin(), plain.end(), filler_byte);
    std::copy(payload.begin(), payload.end(), plain.begin() + kKeyPartFillerSize);
    (void)SettingsCipher::AppendChecksum(plain);
    return plain;
}

std::vector<uint8_t> make_random_part(KeyPart kind)
{
    std::vector<uint8_t> payload(key_part_payload_size(kind), 0);
    if (kind != KeyPart::Mask) // the mask stays zero until one is written
        platform::os_random_bytes(payload);
    return make_part(kind, payload);
}

// What the registry keeps: the plain value with its checksum, unshuffled.
std::vector<uint8_t> stored_form(std::vector<uint8_t> plain)
{
    (void)SettingsCipher::AppendChecksum(plain);
    // Loading shuffles first and then verifies, so storing must do the reverse: checksum first,
    // then unshuffle.
    SettingsCipher::Unshuffle(plain);
    return plain;
}

// The plain value of a stored part, when it has the part's type and size.
std::optional<std::vector<uint8_t>> shuffled_part(const RegistryValue& value, KeyPart kind)
{
    // The exact size is checked here so that payload_of can later cut out the payload without a
    // range check.
    if (value.type != platform::kRegBinary || value.data.size() != key_part_value_size(key_part_payload_size(kind)))
        return std::nullopt;
    std::vector<uint8_t> plain = value.data;
    SettingsCipher::Shuffle(plain);
    return plain;
}

bool holds_same_payload(const RegistryValue& value, KeyPart kind, const std::vector<uint8_t>& loaded_plain)
{
    auto plain = shuffled_part(value, kind);
    if (!plain || !SettingsCipher::VerifyChecksum(*plain))
        return false;
    // Only the payloads are compared: each save renews the filler, so whole values differ even
    // when the key material is the same.
    return std::ranges::equal(payload_of(*plain, kind), payload_of(loaded_plain, kind));
}

const RegistryValue* find_value(const std::vector<RegistryValue>& values, const char* name)
{
    // Names match without regard to case. The pointer refers into `values` and must not outlive
    // it.
    for (const auto& value : values) {
        if (::strcasecmp(value.name.c_str(), name) == 0)
            return &value;
    }
    return nullptr;
}

uint32_t load_le32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

template<size_t N>
void take_words(std::array<uint32_t, N>& words, std::span<const uint8_t> payload)
{
    assert(payload.size() == N * 4);
    for (size_t i = 0; i < N; ++i)
        words[i] = load_le32(payload.data() + 4 * i);
}

platform::Result<platform::NamedMutex> open_scramble_mutex()
{
    return platform::NamedMutex::open(kernel_object_name(kScrambleMutexName, KernelObjectKind::Mutex),
        platform::OpenMode::OpenOrCreate, platform::Grant::InteractiveUsers);
}

} // namespace

const char* key_part_value_name(KeySetMode mode, KeyPart part)
{
    switch (mode) {
    case KeySetMode::Installation:
        return kInstallationPartNames[index_of(part)];
    case KeySetMode::Server:
        return kServerPartNames[index_of(part)];
    case KeySetMode::Builtin:
        break;
    }
    return nullptr;
}

size_t key_part_payload_size(KeyPart part)
{
    switch (part) {
    case KeyPart::PArray:
        return kPArrayWords * 4;
    case KeyPart::SBox0:
    case KeyPart::SBox1:
    case KeyPart::SBox2:
    case KeyPart::SBox3:
        return kSBoxWords * 4;
    case KeyPart::Key:
    case KeyPart::Mask:
        return kCipherKeySize;
    }
    return 0;
}

// One hold of the scramble mutex. Log-window notices of the thread wait
// until the mutex is released (members end in reverse order).
class KeySetStore::Hold {
public:
    // A mutex that could not be opened earlier is tried again here, and since it is held by
    // reference, the reopened one stays with the caller for later holds.
    explicit Hold(platform::NamedMutex& mutex)
    {
        if (!mutex.is_open()) {
            if (auto reopened = open_scramble_mutex())
                mutex = std::move(*reopened);
        }
        if (mutex.is_open()) {
            // An abandoned hold left nothing half-written: every write of
            // the key set is one registry transaction.
            if (auto guard = mutex.acquire())
                m_guard.emplace(std::move(*guard));
        }
    }

private:
    ErrorLogNoticeDeferral m_deferral;
    std::optional<platform::NamedMutexGuard> m_guard;
};

// The order of the members matters: the guard ends first and releases the mutex while it is still
// open, then the mutex closes, and only then does the notice deferral end.
struct ScrambleHold::Parts {
    ErrorLogNoticeDeferral deferral;
    platform::NamedMutex mutex;
    std::optional<platform::NamedMutexGuard> guard;
};

ScrambleHold::ScrambleHold()
    : m_parts(std::make_unique<Parts>())
{
    if (auto opened = open_scramble_mutex()) {
        m_parts->mutex = std::move(*opened);
        if (auto guard = m_parts->mutex.acquire())
            m_parts->guard.emplace(std::move(*guard));
    }
}

// Defined here because Parts is a complete type only in this file.
ScrambleHold::~ScrambleHold() = default;

KeySetStore::KeySetStore(platform::NamedMutex scramble)
    : m_scramble(std::move(scramble))
{
}

// Fills in one part from its registry value and sets its state; LoadKeySet also calls it inside
// its transaction, for a value that appeared in the meantime.
void KeySetStore::read_part(const platform::RegistryValue& value, LoadedKeySet& loaded, size_t index)
{
    auto& part = loaded.m_parts[index];
    auto plain = shuffled_part(value, part.kind);
    if (plain && SettingsCipher::VerifyChecksum(*plain)) {
        part.plain = std::move(*plain);
        part.state = LoadedKeySet::PartState::Intact;
        return;
    }
    // Used as read for this one operation, never written back as valid.
    loaded.m_problems.push_back(kChecksumErrorText);
    // With the right type and size but a wrong checksum, the bytes are used as read. With a wrong
    // type or size there is nothing to use, so a random part stands in.
    part.plain = plain ? std::move(*plain) : make_random_part(part.kind);
    part.state = LoadedKeySet::PartState::Damaged;
}

LoadedKeySet KeySetStore::LoadKeySet(KeySetMode mode)
{
    using PartState = LoadedKeySet::PartState;
    LoadedKeySet loaded;
    loaded.m_mode = mode;
    // The built-in set has no parts, so it needs neither the mutex nor the registry.
    if (mode == KeySetMode::Builtin) {
        loaded.m_material = builtin_key_set();
        return loaded;
    }

    // A server set has one part more, the mask. The index is cast straight to KeyPart, so the enum
    // must count from 0 with the mask last.
    const size_t part_count = mode == KeySetMode::Server ? kTablePartCount + 1 : kTablePartCount;
    for (size_t i = 0; i < part_count; ++i)
        loaded.m_parts.push_back({ KeyPart(i), {}, PartState::Absent });

    Hold hold(m_scramble);
    auto& registry = platform::registry();
    auto values = registry.values(Hive::LocalMachine, kKeySetKey);
    std::vector<RegistryValue> found;
    // Stays true when the key does not exist at all: every table part then counts as missing and
    // is made below.
    bool may_create = true;
    if (values) {
        found = std::move(*values);
    } else if (values.error().code != platform::ErrorCode::NotFound) {
        // A process that may not write the machine's settings reads nothing
        // and cannot store material either: its material is this operation's.
        may_create = false;
        if (values.error().code != platform::ErrorCode::AccessDenied)
            loaded.m_problems.push_back("Cannot read the key set: " + values.error().message);
    }

    bool missing = false;
    for (size_t i = 0; i < part_count; ++i) {
        auto& part = loaded.m_parts[i];
        if (const auto* value = find_value(found, key_part_value_name(mode, part.kind))) {
            read_part(*value, loaded, i);
        } else {
            part.plain = make_random_part(part.kind);
            // A missing mask is normal and stands for zero, so it is not created here; any other
            // missing part is waiting to be stored.
            part.state = part.kind == KeyPart::Mask ? PartState::Absent : PartState::Unstored;
            missing = missing || part.state == PartState::Unstored;
        }
    }

    if (missing && may_create) {
        // Made and stored in this hold of the mutex: whoever loads next finds them.
        auto created = registry.transaction(Hive::LocalMachine, [&](platform::RegistryBatch& batch) -> platform::Status {
            for (size_t i = 0; i < part_count; ++i) {
                auto& part = loaded.m_parts[i];
                if (part.state != PartState::Unstored)
                    continue;
                const char* name = key_part_value_name(mode, part.kind);
                // Looks again inside the transaction: a value stored since the first read wins
                // over the random part made here, so that both processes work with the same
                // material.
                auto now = batch.get_value(kKeySetKey, name);
                if (now) {
                    read_part(*now, loaded, i);
                    continue;
                }
                if (now.error().code != platform::ErrorCode::NotFound)
                    return now.error();
                KOV_TRY(batch.set_value(kKeySetKey, name, platform::kRegBinary, stored_form(part.plain)));
            }
            return {};
        });
        if (created) {
            // Parts count as intact only after the whole transaction has succeeded. After a
            // failure they stay Unstored, and SaveKeySet leaves them alone.
            for (auto& part : loaded.m_parts) {
                if (part.state == PartState::Unstored)
                    part.state = PartState::Intact;
            }
        } else {
            loaded.m_problems.push_back("Cannot store the key set: " + created.error().message);
        }
    }

    KeySet& material = loaded.m_material;
    std::array<uint8_t, kCipherKeySize> mask {};
    for (const auto& part : loaded.m_parts) {
        // Material with an Unstored part exists only in this object, so what is sealed with it
        // cannot be opened by a later load. An absent mask clears neither flag.
        if (part.state == PartState::Unstored)
            loaded.m_stored = false;
        if (part.state == PartState::Unstored || part.state == PartState::Damaged)
            loaded.m_intact = false;
        auto payload = payload_of(part.plain, part.kind);
        switch (part.kind) {
        case KeyPart::PArray:
            take_words(material.tables.p_array, payload);
            break;
        case KeyPart::SBox0:
        case KeyPart::SBox1:
        case KeyPart::SBox2:
        case KeyPart::SBox3:
            // Relies on the four S-box enumerators being consecutive: SBox2 fills s_boxes[2].
            take_words(material.tables.s_boxes[index_of(part.kind) - index_of(KeyPart::SBox0)], payload);
            break;
        case KeyPart::Key:
            std::copy(payload.begin(), payload.end(), material.key.begin());
            break;
        case KeyPart::Mask:
            std::copy(payload.begin(), payload.end(), mask.begin());
            break;
        }
    }
    // Done after the loop, when both key and mask have been read. A stored byte 0x5A under mask
    // byte 0x0F becomes 0x55; a zero mask leaves the key as stored.
    for (size_t i = 0; i < kCipherKeySize; ++i)
        material.key[i] ^= mask[i];
    return loaded;
}

void KeySetStore::SaveKeySet(const LoadedKeySet& loaded)
{
    using PartState = LoadedKeySet::PartState;
    if (loaded.m_mode == KeySetMode::Builtin)
        return;
    Hold hold(m_scramble);
    // Failures to write are silent: the stored parts stay valid as they are.
    (void)platform::registry().transaction(Hive::LocalMachine, [&](platform::RegistryBatch& batch) -> platform::Status {
        // Read inside the transaction, so that the comparison below and the writes belong to one
        // step.
        auto values = batch.values(kKeySetKey);
        if (!values && values.error().code != platform::ErrorCode::NotFound)
            return values.error();
        const std::vector<RegistryValue> none;
        const auto& found = values ? *values : none;
        for (const auto& part : loaded.m_parts) {
            // A damaged part would get a valid checksum from stored_form and pass as good from
            // then on; an unstored one was never the shared material.
            if (part.state == PartState::Damaged || part.state == PartState::Unstored)
                continue;
            const char* name = key_part_value_name(loaded.m_mode, part.kind);
            const auto* now = find_value(found, name);
            // An absent part is written only while its value is still missing, an intact one only
            // while the same payload is still there. A mask written by another process between
            // load and save thus survives, where the zero mask from the load would have erased it.
            if (part.state == PartState::Absent ? now != nullptr : !now || !holds_same_payload(*now, part.kind, part.plain))
                continue; // changed, made or deleted by someone else since the load
            auto plain = part.plain;
            // The payload stays as loaded; the new filler alone makes the stored bytes differ from
            // one save to the next.
            refresh_filler(plain);
            KOV_TRY(batch.set_value(kKeySetKey, name, platform::kRegBinary, stored_form(std::move(plain))));
        }
        return {};
    });
}

// Takes a whole plain value with the mask at the payload's place; its leading filler and checksum
// are replaced, so the caller need not supply them. The next load of the server set mixes in the
// new mask, which changes the effective key although the stored key part stays the same.
void KeySetStore::WriteKeyMask(std::span<const uint8_t, kKeyValueSize> value)
{
    std::vector<uint8_t> plain(value.begin(), value.end());
    refresh_filler(plain);
    auto stored = stored_form(std::move(plain));
    Hold hold(m_scramble);
    (void)platform::registry().set_value(Hive::LocalMachine, kKeySetKey, kKeyMaskValueName, platform::kRegBinary, stored);
}

platform::Result<platform::NamedMutex> KeySetStore::open_mutex()
{
    return open_scramble_mutex();
}

} // namespace kov
