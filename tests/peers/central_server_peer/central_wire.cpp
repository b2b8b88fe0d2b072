/*
 * Reads opened requests and builds plain replies at fixed byte offsets, and opens or seals them
 * with the machine's key sets. The decoders keep no state: they take bytes that PeerCipher has
 * already opened in place and return nullopt when the lengths do not add up. Replies go the other
 * way: transfer lists its parts, and seal_parts then seals them one by one. To open or seal,
 * PeerCipher loads a key set from its store and saves it back before it returns, even if the
 * cipher failed. Integers on the wire are little-endian.
 */
#include "tests/peers/central_server_peer/central_wire.h"

#include "foundation/settings_cipher.h"
#include "platform/registry.h"

#include <bit>
#include <cstring>
#include <zlib.h>

namespace kov::peer {

namespace {

uint32_t le32(std::span<const uint8_t> bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16
        | uint32_t(bytes[at + 3]) << 24;
}

void put_le32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

SystemTimeFields time_at(std::span<const uint8_t> bytes, size_t at)
{
    SystemTimeFields fields;
    // Copied rather than cast, since the offset need not be aligned; the caller has checked that
    // the bytes are there.
    std::memcpy(&fields, bytes.data() + at, sizeof fields);
    return fields;
}

// A NUL-terminated text in a field of `width` bytes.
std::string field_text(std::span<const uint8_t> bytes, size_t at, size_t width)
{
    const auto field = bytes.subspan(at, width);
    size_t length = 0;
    // A field filled to its full width has no NUL, so the width ends the text too.
    while (length < width && field[length] != 0)
        ++length;
    return latin1_to_utf8(field.first(length));
}

uint32_t crc_of(std::span<const uint8_t> bytes)
{
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), bytes.data(), uInt(bytes.size())));
}

} // namespace

// May be called repeatedly: the three values carry on, so bytes added in pieces give the same id
// as in one run. From zero, 0x41 then 0x42 give sum 0x83, count 2 and rolling 0x41, then 0x820 xor
// 0x42 = 0x862.
void WireId::add(std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes) {
        sum += b;
        rolling = ((rolling << 5) | (rolling >> 27)) ^ b;
    }
    count += uint32_t(bytes.size());
}

std::array<uint8_t, kIdSize> WireId::bytes() const
{
    std::array<uint8_t, kIdSize> out {};
    put_le32(out.data(), sum);
    put_le32(out.data() + 4, count);
    put_le32(out.data() + 8, rolling);
    return out;
}

std::string latin1_to_utf8(std::span<const uint8_t> bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            text += char(b);
        } else {
            // Two bytes hold any value from 0x80 up: 0xFC becomes 0xC3 0xBC.
            text += char(0xC0 | (b >> 6));
            text += char(0x80 | (b & 0x3F));
        }
    }
    return text;
}

std::optional<Header> decode_header(std::span<const uint8_t> plain)
{
    if (plain.size() != kHeaderSize)
        return std::nullopt;
    Header header;
    // The first 128 bytes and those from +280 on are not looked at.
    header.installation_id.assign(plain.begin() + 128, plain.begin() + 192);
    header.creation_time = time_at(plain, 192);
    header.code = int32_t(le32(plain, 240));
    header.computer_name = field_text(plain, 244, 32);
    header.version_number = int32_t(le32(plain, 276));
    return header;
}

std::optional<TextMessage> decode_text_message(std::span<const uint8_t> plain)
{
    if (plain.size() < 160 || plain.size() % 8 != 0)
        return std::nullopt;
    // Widened to 64 bits so that three lengths near the 32-bit limit cannot overflow the total.
    const int64_t lengths[3] = { int32_t(le32(plain, 144)), int32_t(le32(plain, 148)), int32_t(le32(plain, 152)) };
    int64_t total = 156;
    for (int64_t length : lengths) {
        if (length < 0)
            return std::nullopt;
        total += length;
    }
    // After the texts come at least four more bytes, rounded up to a multiple of 8: no text gives
    // 156 + 4 = 160, one byte of text gives 168. Only an exact match passes, which also keeps the
    // subspans below inside the payload.
    if ((total + 4 + 7) / 8 * 8 != int64_t(plain.size()))
        return std::nullopt;
    TextMessage message;
    message.time = time_at(plain, 128);
    size_t at = 156;
    std::string* texts[3] = { &message.email_list, &message.sms_list, &message.text };
    for (int i = 0; i < 3; ++i) {
        *texts[i] = latin1_to_utf8(plain.subspan(at, size_t(lengths[i])));
        at += size_t(lengths[i]);
    }
    return message;
}

std::optional<PictureMail> decode_picture_mail(std::span<const uint8_t> plain)
{
    constexpr size_t kEntry = 808;
    if (plain.size() < 128 + 12 || plain.size() % 8 != 0)
        return std::nullopt;
    PictureMail mail;
    size_t at = 128;
    // After the last picture only the padding is left: 5 to 12 bytes.
    while (plain.size() - at > 12) {
        // More than 12 bytes left must be a whole entry, and a sixth picture is refused.
        if (mail.pictures.size() == 5 || plain.size() - at < kEntry)
            return std::nullopt;
        const auto entry = plain.subspan(at, kEntry);
        MailPicture picture;
        picture.file_name = field_text(entry, 0, 260);
        picture.crc = le32(entry, 516);
        picture.camera_name = field_text(entry, 520, 260);
        picture.time = time_at(entry, 780);
        picture.recipient_list_length = int32_t(le32(entry, 796));
        picture.flag = int32_t(le32(entry, 800));
        const int32_t size = int32_t(le32(entry, 804));
        at += kEntry;
        const bool first = mail.pictures.empty();
        // The recipient list follows the first entry only. A later entry's length is kept in its
        // picture but moves nothing.
        const int32_t recipients = first ? picture.recipient_list_length : 0;
        // Signs are tested first, because a negative value cast to size_t would become huge.
        if (size < 0 || recipients < 0 || plain.size() - at < size_t(recipients) + size_t(size))
            return std::nullopt;
        if (first)
            mail.recipients = latin1_to_utf8(plain.subspan(at, size_t(recipients)));
        at += size_t(recipients);
        picture.bytes.assign(plain.begin() + at, plain.begin() + at + size);
        at += size_t(size);
        // A wrong CRC does not refuse the mail; the caller sees it in the flag.
        picture.crc_good = crc_of(picture.bytes) == picture.crc;
        mail.pictures.push_back(std::move(picture));
    }
    // The rest must be four bytes and then 1 to 8 more up to a multiple of 8. With at = 140 that
    // is 12 bytes, with at = 147 it is 5, and both end at 152. Unlike in a text message, an
    // aligned end still gets a full 8.
    if (mail.pictures.empty() || 12 - (at + 4) % 8 != plain.size() - at)
        return std::nullopt;
    return mail;
}

std::optional<SystemTimeFields> decode_index_request(std::span<const uint8_t> plain)
{
    // Only the time at the start is read; the bytes after it are not checked.
    if (plain.size() != 24)
        return std::nullopt;
    return time_at(plain, 0);
}

std::optional<uint32_t> decode_picture_request(std::span<const uint8_t> plain)
{
    if (plain.size() != 8)
        return std::nullopt;
    return le32(plain, 0);
}

std::vector<uint8_t> status_block(std::span<const uint8_t, 56> mask, std::span<const uint8_t, 128> filler)
{
    // 128 + 56 leaves the last 32 bytes zero.
    std::vector<uint8_t> block(216, 0);
    std::copy(filler.begin(), filler.end(), block.begin());
    std::copy(mask.begin(), mask.end(), block.begin() + 128);
    return block;
}

TransferPlain transfer(std::string_view name, std::span<const uint8_t> file, int32_t size_delta, int32_t end_delta)
{
    TransferPlain out;
    // The descriptor's place is reserved first and filled in last, when the total size is known.
    // An empty file yields this part alone.
    out.bytes.assign(272, 0);
    out.parts.emplace_back(0, 272);
    size_t at = 0;
    while (at < file.size()) {
        const size_t data = std::min<size_t>(1020, file.size() - at);
        // A block carries up to 1020 bytes and at least four zeros, in a multiple of 8. A file of
        // 1021 bytes gives blocks of 1024 and 8, so 272 + 1024 + 8 = 1304 bytes in all.
        const size_t length = data == 1020 && at + data < file.size() ? 1024 : (data + 4 + 7) / 8 * 8;
        out.parts.emplace_back(out.bytes.size(), length);
        out.bytes.insert(out.bytes.end(), file.begin() + at, file.begin() + at + data);
        out.bytes.resize(out.bytes.size() + length - data, 0);
        at += data;
    }
    put_le32(out.bytes.data(), uint32_t(int32_t(file.size()) + size_delta));
    // A name of 260 bytes or more fills the field and leaves no NUL.
    std::memcpy(out.bytes.data() + 4, name.data(), std::min<size_t>(name.size(), 260));
    put_le32(out.bytes.data() + 264, uint32_t(int32_t(out.bytes.size()) + end_delta));
    return out;
}

std::array<uint8_t, 56> PeerCipher::stored_mask()
{
    std::array<uint8_t, 56> mask {};
    auto value = platform::registry().get_value(platform::Hive::LocalMachine, "Software\\KOVRA\\KOVRA", "Binary14");
    if (!value || value->data.size() != 208)
        return mask;
    // Shuffle changes its argument in place, so it gets a copy of the registry's value.
    std::vector<uint8_t> plain = value->data;
    SettingsCipher::Shuffle(plain);
    std::copy_n(plain.begin() + 128, 56, mask.begin());
    return mask;
}

bool PeerCipher::open_header(std::span<uint8_t> sealed)
{
    auto loaded = m_store.LoadKeySet(KeySetMode::Builtin);
    const bool opened = SettingsCipher(loaded.material()).Open(sealed).ok();
    m_store.SaveKeySet(loaded);
    return opened;
}

PeerCipher::Opened PeerCipher::open_payload(std::span<uint8_t> sealed,
    const std::optional<std::array<uint8_t, 56>>& previous_mask)
{
    if (sealed.empty() || sealed.size() % 8 != 0)
        return Opened::No;
    // Open works in place, so a failed first try may leave the buffer altered; the second try
    // needs the sealed bytes again.
    const std::vector<uint8_t> copy(sealed.begin(), sealed.end());
    auto loaded = m_store.LoadKeySet(KeySetMode::Server);
    Opened result = Opened::No;
    if (SettingsCipher(loaded.material()).Open(sealed).ok()) {
        result = Opened::Current;
    } else if (previous_mask) {
        // The key is stored masked: take the stored mask out, the old one in.
        KeySet material = loaded.material();
        const auto now = stored_mask();
        // Changes only the local copy, so the set saved below is the one loaded. If both masks are
        // equal, the key stays as it was.
        for (size_t i = 0; i < 56; ++i)
            material.key[i] ^= now[i] ^ (*previous_mask)[i];
        std::copy(copy.begin(), copy.end(), sealed.begin());
        if (SettingsCipher(material).Open(sealed).ok())
            result = Opened::Previous;
    }
    m_store.SaveKeySet(loaded);
    return result;
}

bool PeerCipher::seal_builtin(std::span<uint8_t> plain)
{
    auto loaded = m_store.LoadKeySet(KeySetMode::Builtin);
    const bool sealed = SettingsCipher(loaded.material()).Seal(plain).ok();
    m_store.SaveKeySet(loaded);
    return sealed;
}

bool PeerCipher::seal_parts(std::vector<uint8_t>& bytes, const std::vector<std::pair<size_t, size_t>>& parts)
{
    auto loaded = m_store.LoadKeySet(KeySetMode::Server);
    const SettingsCipher cipher(loaded.material());
    bool sealed = true;
    // Seal stands before the && so that a failed part does not stop the later ones from being
    // sealed.
    for (auto [offset, length] : parts)
        sealed = cipher.Seal(std::span(bytes).subspan(offset, length)).ok() && sealed;
    m_store.SaveKeySet(loaded);
    return sealed;
}

} // namespace kov::peer
