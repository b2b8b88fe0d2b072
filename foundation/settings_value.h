// The value format of the settings store: a record wrapped in 128 bytes of
// random filler, its length, 4 reserved bytes, padding to whole blocks and a
// checksum, then sealed by the settings cipher. Plain functions, no state.
#pragma once

#include "foundation/settings_cipher.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kov {

inline constexpr size_t kValueFillerSize = 128;
inline constexpr size_t kValueLengthOffset = kValueFillerSize;  // int32, little-endian
inline constexpr size_t kValueHeaderSize = 136;                 // filler, length, reserved
inline constexpr size_t kValueOverhead = kValueHeaderSize + kChecksumSize;
// The shortest value there is: an empty record.
inline constexpr size_t kSmallestValueSize = (kValueOverhead + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;

// The stored size of a record of `payload_length` bytes: the length plus 140,
// rounded up to a whole number of blocks.
constexpr size_t settings_value_size(size_t payload_length)
{
    return (payload_length + kValueOverhead + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
}

// The plaintext of a value before sealing: new filler from the process
// generator, the record's length, zero reserved bytes, the record and zero
// padding; the checksum is left for the cipher to store.
std::vector<uint8_t> make_settings_plaintext(std::span<const uint8_t> payload);

// The stored bytes of a record, settings_value_size(payload.size()) long.
std::vector<uint8_t> seal_settings_value(const SettingsCipher&, std::span<const uint8_t> payload);

// What opening a stored value found: on success the record, viewing the
// buffer that was opened; otherwise why not, with the line to log.
struct OpenedSettingsValue {
    CipherStatus status;
    std::span<const uint8_t> payload;
};

// Opens stored bytes in place. A value that is shorter than the smallest
// value, is not a whole number of blocks, fails its checksum or names a record
// longer than it holds is refused; nothing outside the buffer is read.
OpenedSettingsValue open_settings_value(const SettingsCipher&, std::span<uint8_t> stored);

} // namespace kov
