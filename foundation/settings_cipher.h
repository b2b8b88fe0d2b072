// The settings cipher: a 16-round Feistel block cipher over a P-array and four
// S-boxes, applied block by block, followed by a byte shuffle driven by the
// data, with an additive checksum inside the plaintext. A SettingsCipher holds
// the tables expanded from one key set; it never changes the key set it was
// given, and its const operations may be used from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kov {

inline constexpr size_t kCipherBlockSize = 8;
inline constexpr int kCipherRounds = 16;
inline constexpr size_t kPArrayWords = kCipherRounds + 2;
inline constexpr size_t kSBoxCount = 4;
inline constexpr size_t kSBoxWords = 256;
inline constexpr size_t kCipherKeySize = 56;
inline constexpr size_t kChecksumSize = 4;

// The line the store logs when a value fails its checksum.
inline constexpr char kChecksumErrorText[] = "Crypt CheckSum Error !";

// The line the store logs for a buffer whose length the cipher cannot take:
// the remainder of the length divided by 8, then "...Crypt Length Error !".
std::string length_error_text(size_t length);

// The P-array and the four S-boxes, as a key set stores them and as the
// cipher uses them once expanded.
struct CipherTables {
    std::array<uint32_t, kPArrayWords> p_array {};
    std::array<std::array<uint32_t, kSBoxWords>, kSBoxCount> s_boxes {};

    bool operator==(const CipherTables&) const = default;
};

// The key material of one mode: tables and the 56-byte key they are expanded
// with. The cipher only reads it.
struct KeySet {
    CipherTables tables;
    std::array<uint8_t, kCipherKeySize> key {};

    bool operator==(const KeySet&) const = default;

    // Fresh material from the operating system's random source, for a key set
    // made the first time an installation needs it.
    static KeySet from_os_random();
};

enum class CipherFault : uint8_t {
    None,
    BadLength,        // empty, too short, or not a whole number of blocks
    ChecksumMismatch, // the opened plaintext does not carry its own checksum
    BadPayloadLength, // the value header names more bytes than the value holds
};

// How a cipher operation ended. On failure it carries the line to log.
class [[nodiscard]] CipherStatus {
public:
    static CipherStatus success() { return {}; }
    static CipherStatus failure(CipherFault fault, std::string log_text);

    bool ok() const { return m_fault == CipherFault::None; }
    explicit operator bool() const { return ok(); }
    CipherFault fault() const { return m_fault; }
    // The text for the error log; empty on success.
    const std::string& log_text() const { return m_log_text; }

private:
    CipherFault m_fault { CipherFault::None };
    std::string m_log_text;
};

class SettingsCipher {
public:
    // Expands the key set's key into working tables of its own.
    explicit SettingsCipher(const KeySet&);

    // Replaces the working tables with those expanded from another key set.
    void ExpandKey(const KeySet&);

    // Seals a plaintext in place: stores its checksum in the last 4 bytes,
    // enciphers every block and shuffles the whole buffer. A buffer that is
    // empty or not a whole number of blocks is refused and left untouched.
    CipherStatus Seal(std::span<uint8_t> buffer) const;

    // Opens a sealed buffer in place: unshuffles, deciphers every block and
    // checks the checksum. Lengths are checked before any byte is touched; on a
    // checksum mismatch the buffer holds the failed plaintext.
    CipherStatus Open(std::span<uint8_t> buffer) const;

    uint32_t F(uint32_t x) const;
    // One 8-byte block in place; its two halves are little-endian words.
    void EncipherBlock(std::span<uint8_t, kCipherBlockSize> block) const;
    void DecipherBlock(std::span<uint8_t, kCipherBlockSize> block) const;
    // The same on the two halves as words (left, right).
    void encipher_words(uint32_t& left, uint32_t& right) const;
    void decipher_words(uint32_t& left, uint32_t& right) const;

    const CipherTables& working_tables() const { return m_working; }

    // An in-place permutation of the bytes, steered by the bytes themselves,
    // and its exact inverse.
    static void Shuffle(std::span<uint8_t> buffer);
    static void Unshuffle(std::span<uint8_t> buffer);

    // The sum of bytes 0..n-5 as unsigned bytes, modulo 2^32.
    static uint32_t checksum_of(std::span<const uint8_t> buffer);
    // Stores the checksum little-endian in the last 4 bytes. An empty buffer is
    // left alone; one shorter than the checksum is refused untouched; one that
    // is not a whole number of blocks gets its checksum and a BadLength result.
    static CipherStatus AppendChecksum(std::span<uint8_t> buffer);
    // Whether the last 4 bytes hold the checksum of the bytes before them.
    static CipherStatus VerifyChecksum(std::span<const uint8_t> buffer);

private:
    CipherTables m_working;
};

// The key set built into every program (the mode shared with the central
// server): constants of the system's own, identical in every copy.
const KeySet& builtin_key_set();

} // namespace kov
