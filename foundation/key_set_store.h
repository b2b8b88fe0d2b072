// The key sets of the settings cipher. The installation's key set (every
// settings record) and the central-server key set with its key mask are
// stored in the registry, section "KOVRA", as key-set values: 128 filler
// bytes, the payload, 20 filler bytes and a checksum, stored unshuffled. The
// third key set is built into every program.
//
// Key material is made once, from the operating system's random source, the
// first time an installation needs it; after that only its filler changes, at
// every write of a value sealed with it (a read writes nothing). Every look at the stored material happens under the named mutex
// "KOVRAScrambleMutex". One KeySetStore is for one thread at a time; blocking:
// waits for the mutex without time-out.
#pragma once

#include "foundation/settings_cipher.h"
#include "platform/named_mutex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kov::platform {
struct RegistryValue;
}

namespace kov {

// Which key set seals a value. The numbers are the ones every program uses.
enum class KeySetMode : int32_t {
    Server = 0,       // central-server requests, with the key mask
    Builtin = 1,      // central-server requests, constant in every program
    Installation = 2, // every settings record and the global state
};

inline constexpr char kScrambleMutexName[] = "KOVRAScrambleMutex";
// The settings section (below "Software\KOVRA") that holds the key sets.
inline constexpr char kKeySetSection[] = "KOVRA";
inline constexpr char kKeyMaskValueName[] = "Binary14";

inline constexpr size_t kKeyPartFillerSize = 128;
inline constexpr size_t kKeyPartTrailerSize = 20;
constexpr size_t key_part_value_size(size_t payload_size)
{
    return kKeyPartFillerSize + payload_size + kKeyPartTrailerSize + kChecksumSize;
}
// The key's value and the key mask's value: bytes 128..183 carry the 56 bytes.
inline constexpr size_t kKeyValueSize = key_part_value_size(kCipherKeySize);
static_assert(kKeyValueSize == 208);

// The parts of a stored key set, in the order they are loaded and saved.
enum class KeyPart : size_t { PArray, SBox0, SBox1, SBox2, SBox3, Key, Mask };
inline constexpr size_t kTablePartCount = 6; // every part but the mask

// The value name of a part of a stored key set ("Binary2" ...).
const char* key_part_value_name(KeySetMode, KeyPart);
// The payload size of a part: 72, 1024 or 56 bytes.
size_t key_part_payload_size(KeyPart);

// The key material of one cipher operation, from its load to its save. Tells
// which parts were read intact, so that the save refreshes only those.
class LoadedKeySet {
public:
    KeySetMode mode() const { return m_mode; }
    // The material to expand: for the server key set with the mask applied.
    const KeySet& material() const { return m_material; }
    // False when a missing part was made but could not be stored: nothing
    // sealed with this material could ever be opened again.
    bool stored() const { return m_stored; }
    // True when every part was read with a valid checksum or made and
    // stored: what is sealed with it can be opened again later.
    bool intact() const { return m_intact; }
    // Lines for the error log: damaged parts and failures to store.
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    friend class KeySetStore;

    enum class PartState {
        Intact,  // read with a valid checksum, or made and stored now
        Damaged, // failed its checksum, size or type: used this once, never written back
        Absent,  // the key mask, not stored yet: all zero
        Unstored // made now, but the registry did not take it
    };
    struct Part {
        KeyPart kind;
        std::vector<uint8_t> plain; // filler, payload, trailer and checksum, as opened
        PartState state { PartState::Absent };
    };

    KeySetMode m_mode { KeySetMode::Builtin };
    KeySet m_material;
    std::vector<Part> m_parts;
    bool m_stored { true };
    bool m_intact { true };
    std::vector<std::string> m_problems;
};

// Holds "KOVRAScrambleMutex" for its lifetime (recursive per thread, so the
// cipher's own holds nest inside), with the error log's window notices
// deferred. Without the mutex it works on unguarded, as the cipher does.
class ScrambleHold {
public:
    ScrambleHold();
    ~ScrambleHold();
    ScrambleHold(const ScrambleHold&) = delete;
    ScrambleHold& operator=(const ScrambleHold&) = delete;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

class KeySetStore {
public:
    // Takes the scramble mutex as opened (a closed one is opened again at
    // each use; failing that, the store works without it).
    explicit KeySetStore(platform::NamedMutex scramble);

    // Reads the key set of `mode`. Parts that are missing are made and stored
    // in one registry transaction within the same hold of the mutex, so
    // processes that start together on a fresh installation end with one key
    // set. A damaged part is reported in problems() and used as read.
    LoadedKeySet LoadKeySet(KeySetMode);

    // Writes the intact parts back with new filler. A part whose stored
    // payload changed, or that was deleted, since the load is left as it is
    // now, so a key mask written meanwhile is never undone and deleted
    // material never comes back.
    void SaveKeySet(const LoadedKeySet&);

    // Stores the key mask of the server key set: bytes 128..183 of `value`
    // are the mask; new filler and checksum are made here.
    void WriteKeyMask(std::span<const uint8_t, kKeyValueSize> value);

    bool has_mutex() const { return m_scramble.is_open(); }

    // Opens or creates "KOVRAScrambleMutex" by the naming rules of the machine.
    static platform::Result<platform::NamedMutex> open_mutex();

private:
    class Hold;
    static void read_part(const platform::RegistryValue&, LoadedKeySet&, size_t index);
    platform::NamedMutex m_scramble;
};

} // namespace kov
