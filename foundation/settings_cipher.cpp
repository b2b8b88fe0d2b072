/*
 * Seals a buffer in place with a checksum, a keyed block cipher and a byte shuffle steered by the
 * data itself, and opens it again. Seal() writes the checksum into the buffer's last bytes,
 * enciphers block by block and shuffles the whole; Open() undoes this in reverse order and
 * compares the checksum last. Both work from m_working, the tables that ExpandKey() derives from a
 * key set and that the block operations leave unchanged. The length never changes, so the caller
 * must leave room for the checksum.
 */
#include "foundation/settings_cipher.h"

#include "platform/random.h"

#include <utility>

namespace kov {

namespace {

uint32_t load_le32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void store_le32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

// The shuffle's steps. Step i exchanges b[(i + c) mod n] and b[q], c = b[i],
// r = the truncated remainder of (i - c) / n, q = n + r when r < 0, else
// i - r; a step that would touch b[i] does nothing, so running the steps
// backwards undoes them. Worked without a division per byte: with
// m = c mod n (a table of the 256 byte values) and 0 <= i < n, (i + c) mod n
// is i + m less n when that passes n; for i >= c, r = i - c and q = c; for
// i < c, r = -((c - i) mod n), which is -(m - i), plus n when negative, and
// q = i when r = 0, else n + r.
class ShuffleSteps {
public:
    // Fills the table of c mod n by counting up and wrapping at n: for n = 100, entry 205 is 5.
    // Callers must not pass an empty span.
    explicit ShuffleSteps(std::span<uint8_t> b)
        : m_b(b)
        , m_n(b.size())
    {
        size_t m = 0;
        for (size_t c = 0; c < m_mod.size(); ++c) {
            m_mod[c] = m;
            if (++m == m_n)
                m = 0;
        }
    }

    // Example with n = 8, i = 2 and b[2] = 13: m = 5 and p = 7; d = 5 - 2 = 3, so q = 8 - 3 = 5,
    // and b[7] and b[5] change places. b[2] stays as it was, so the same step taken again finds
    // the same p and q and swaps them back.
    void step(size_t i)
    {
        const size_t c = m_b[i];
        const size_t m = m_mod[c];
        size_t p = i + m;
        if (p >= m_n)
            p -= m_n;
        size_t q;
        if (i >= c) {
            q = c;
        } else {
            const size_t d = m >= i ? m - i : m + m_n - i; // (c - i) mod n
            q = d == 0 ? i : m_n - d;
        }
        if (i != p && i != q)
            std::swap(m_b[p], m_b[q]);
    }

private:
    std::span<uint8_t> m_b;
    size_t m_n;
    std::array<size_t, 256> m_mod {};
};

template<size_t N>
void fill_from_os_random(std::array<uint32_t, N>& words)
{
    std::array<uint8_t, N * 4> bytes;
    platform::os_random_bytes(bytes);
    for (size_t i = 0; i < N; ++i)
        words[i] = load_le32(bytes.data() + 4 * i);
}

CipherStatus bad_length(size_t length)
{
    return CipherStatus::failure(CipherFault::BadLength, length_error_text(length));
}

// Refuses an empty buffer as well, so Seal() and Open() fail on one.
bool whole_blocks(size_t length)
{
    return length != 0 && length % kCipherBlockSize == 0;
}

} // namespace

// The number in front is the excess over whole blocks: one byte too many gives "1...", an empty
// buffer "0...".
std::string length_error_text(size_t length)
{
    return std::to_string(length % kCipherBlockSize) + "...Crypt Length Error !";
}

// The tables are random as well as the key, so the whole set must be kept to open what was sealed
// with it.
KeySet KeySet::from_os_random()
{
    KeySet set;
    fill_from_os_random(set.tables.p_array);
    for (auto& box : set.tables.s_boxes)
        fill_from_os_random(box);
    platform::os_random_bytes(set.key);
    return set;
}

CipherStatus CipherStatus::failure(CipherFault fault, std::string log_text)
{
    CipherStatus status;
    status.m_fault = fault;
    status.m_log_text = std::move(log_text);
    return status;
}

SettingsCipher::SettingsCipher(const KeySet& key_set)
{
    ExpandKey(key_set);
}

// Mixes the key into the P-array, then replaces all tables with the cipher's own output. Key bytes
// go in high byte first, 01 02 03 04 giving 0x01020304, and start over when the key runs out. The
// S-boxes must be copied before the chaining, which already reads them.
void SettingsCipher::ExpandKey(const KeySet& key_set)
{
    m_working.s_boxes = key_set.tables.s_boxes;
    size_t key_index = 0;
    for (size_t i = 0; i < kPArrayWords; ++i) {
        uint32_t k = 0;
        for (int byte = 0; byte < 4; ++byte) {
            k = k << 8 | key_set.key[key_index];
            key_index = (key_index + 1) % kCipherKeySize;
        }
        m_working.p_array[i] = key_set.tables.p_array[i] ^ k;
    }

    uint32_t left = 0;
    uint32_t right = 0;
    // Each pair is enciphered from the one before, with the tables as replaced so far, so the
    // order (P-array, then the boxes in turn) is part of the result. Takes two words at a time and
    // needs an even count.
    auto chain_through = [&](auto& words) {
        for (size_t i = 0; i < words.size(); i += 2) {
            encipher_words(left, right);
            words[i] = left;
            words[i + 1] = right;
        }
    };
    chain_through(m_working.p_array);
    for (auto& box : m_working.s_boxes)
        chain_through(box);
}

// Each byte of x picks a word from its own box. The additions wrap at 32 bits, and their order
// with the XOR must stay, or sealed data no longer opens.
uint32_t SettingsCipher::F(uint32_t x) const
{
    const auto& s = m_working.s_boxes;
    const uint8_t a = uint8_t(x >> 24);
    const uint8_t b = uint8_t(x >> 16);
    const uint8_t c = uint8_t(x >> 8);
    const uint8_t d = uint8_t(x);
    return ((s[0][a] + s[1][b]) ^ s[2][c]) + s[3][d];
}

void SettingsCipher::encipher_words(uint32_t& left, uint32_t& right) const
{
    const auto& p = m_working.p_array;
    uint32_t l = left;
    uint32_t r = right;
    for (int i = 0; i < kCipherRounds; ++i) {
        l ^= p[size_t(i)];
        r ^= F(l);
        std::swap(l, r);
    }
    // Takes back the last round's exchange before the two remaining P-array words are applied.
    std::swap(l, r);
    r ^= p[kCipherRounds];
    l ^= p[kCipherRounds + 1];
    left = l;
    right = r;
}

// The same rounds with the P-array read from its end to its start, which undoes encipher_words();
// F itself needs no inverse.
void SettingsCipher::decipher_words(uint32_t& left, uint32_t& right) const
{
    const auto& p = m_working.p_array;
    uint32_t l = left;
    uint32_t r = right;
    for (int i = kCipherRounds + 1; i > 1; --i) {
        l ^= p[size_t(i)];
        r ^= F(l);
        std::swap(l, r);
    }
    std::swap(l, r);
    r ^= p[1];
    l ^= p[0];
    left = l;
    right = r;
}

void SettingsCipher::EncipherBlock(std::span<uint8_t, kCipherBlockSize> block) const
{
    uint32_t left = load_le32(block.data());
    uint32_t right = load_le32(block.data() + 4);
    encipher_words(left, right);
    store_le32(block.data(), left);
    store_le32(block.data() + 4, right);
}

void SettingsCipher::DecipherBlock(std::span<uint8_t, kCipherBlockSize> block) const
{
    uint32_t left = load_le32(block.data());
    uint32_t right = load_le32(block.data() + 4);
    decipher_words(left, right);
    store_le32(block.data(), left);
    store_le32(block.data() + 4, right);
}

// Overwrites the last kChecksumSize bytes, so they must hold no data. A bad length is refused
// before anything is changed.
CipherStatus SettingsCipher::Seal(std::span<uint8_t> buffer) const
{
    if (!whole_blocks(buffer.size()))
        return bad_length(buffer.size());
    CipherStatus status = AppendChecksum(buffer);
    if (!status)
        return status;
    for (size_t offset = 0; offset < buffer.size(); offset += kCipherBlockSize)
        EncipherBlock(buffer.subspan(offset).first<kCipherBlockSize>());
    Shuffle(buffer);
    return CipherStatus::success();
}

// A bad length leaves the buffer untouched. After a checksum mismatch it holds the deciphered
// bytes, not the input, so a caller that needs the sealed form must keep a copy.
CipherStatus SettingsCipher::Open(std::span<uint8_t> buffer) const
{
    if (!whole_blocks(buffer.size()))
        return bad_length(buffer.size());
    Unshuffle(buffer);
    for (size_t offset = 0; offset < buffer.size(); offset += kCipherBlockSize)
        DecipherBlock(buffer.subspan(offset).first<kCipherBlockSize>());
    return VerifyChecksum(buffer);
}

void SettingsCipher::Shuffle(std::span<uint8_t> buffer)
{
    if (buffer.empty())
        return;
    ShuffleSteps steps(buffer);
    for (size_t i = 0; i < buffer.size(); ++i)
        steps.step(i);
}

// Takes the steps of Shuffle() from the last to the first, as each one must find the bytes as its
// forward step left them.
void SettingsCipher::Unshuffle(std::span<uint8_t> buffer)
{
    if (buffer.empty())
        return;
    ShuffleSteps steps(buffer);
    for (size_t i = buffer.size(); i-- > 0;)
        steps.step(i);
}

// Adds up the bytes before the checksum field, wrapping at 32 bits: 1, 2 and 250 give 253. A
// buffer too short for the field gives 0.
uint32_t SettingsCipher::checksum_of(std::span<const uint8_t> buffer)
{
    uint32_t sum = 0;
    if (buffer.size() < kChecksumSize)
        return sum;
    for (uint8_t byte : buffer.first(buffer.size() - kChecksumSize))
        sum += byte;
    return sum;
}

// An empty buffer is a success with nothing written. If the length is not in whole blocks, the
// checksum is still stored before the failure is returned.
CipherStatus SettingsCipher::AppendChecksum(std::span<uint8_t> buffer)
{
    if (buffer.empty())
        return CipherStatus::success();
    if (buffer.size() < kChecksumSize)
        return bad_length(buffer.size());
    store_le32(buffer.data() + buffer.size() - kChecksumSize, checksum_of(buffer));
    if (buffer.size() % kCipherBlockSize != 0)
        return bad_length(buffer.size());
    return CipherStatus::success();
}

// Unlike AppendChecksum(), it rejects an empty buffer, and it does not ask for whole blocks.
CipherStatus SettingsCipher::VerifyChecksum(std::span<const uint8_t> buffer)
{
    if (buffer.size() < kChecksumSize)
        return bad_length(buffer.size());
    if (load_le32(buffer.data() + buffer.size() - kChecksumSize) != checksum_of(buffer))
        return CipherStatus::failure(CipherFault::ChecksumMismatch, kChecksumErrorText);
    return CipherStatus::success();
}

} // namespace kov
