/*
 * Builds the unsealed request header and the payloads sent to the central server. The payload
 * builders lay their fields end to end and finish with zeros up to a multiple of 8, so that the
 * seal finds at least four bytes free at the end. Random filler comes from a source that the
 * caller passes in, which makes the output repeatable when that source is fixed.
 */
#include "uplink/server_messages.h"

#include "platform/random.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace kov {

namespace {

// The bytes must not lie inside out, because the insertion may move its storage. A length of 0
// adds nothing, as for an empty picture.
void append(std::vector<uint8_t>& out, const void* bytes, size_t length)
{
    const auto* begin = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), begin, begin + length);
}

void append_without_nuls(std::vector<uint8_t>& out, std::string_view text)
{
    for (char c : text) {
        if (c != '\0')
            out.push_back(uint8_t(c));
    }
}

// Must count exactly what append_without_nuls writes, since the lengths in the headers are taken
// from here: an "a", a NUL and a "b" count as 2 and add 2 bytes.
size_t length_without_nuls(std::string_view text)
{
    return text.size() - size_t(std::count(text.begin(), text.end(), '\0'));
}

void fill(uint8_t* bytes, size_t length, const FillerSource& filler)
{
    for (size_t i = 0; i < length; ++i)
        bytes[i] = filler();
}

} // namespace

FillerSource process_filler()
{
    return [] { return uint8_t(platform::process_random() / 128); };
}

std::string header_computer_name(std::string_view name, int32_t os_version_index)
{
    // Indexes 1 and 2: win 3.11 and win 95, which send no name.
    if (os_version_index == 1 || os_version_index == 2)
        return {};
    if (name.empty())
        return "?";
    // Without a NUL, find gives npos and the minimum is 31, which leaves the field's last byte for
    // the terminator. A name that starts with a NUL is cut to nothing and becomes "?".
    std::string cut(name.substr(0, std::min(name.find('\0'), kComputerNameSize - 1)));
    return cut.empty() ? "?" : cut;
}

ServerRequestHeader make_request_header(ServerCode code, const InstallationFacts& facts, const FillerSource& filler)
{
    ServerRequestHeader header;
    // Clears the reserved areas and the checksum, and supplies the NUL after the computer name, of
    // which just name.size() bytes are copied.
    std::memset(&header, 0, sizeof header);
    fill(header.Filler, sizeof header.Filler, filler);
    std::memcpy(header.InstallationId, facts.installation_id, sizeof header.InstallationId);
    // Must follow the copy, which would overwrite the zero.
    header.InstallationId[159 - 128] = 0;
    header.CreationTime = facts.creation_time;
    header.Code = int32_t(code);
    const std::string name = header_computer_name(facts.computer_name, facts.os_version_index);
    std::memcpy(header.ComputerName, name.data(), name.size());
    header.VersionNumber = facts.version_number;
    return header;
}

std::vector<uint8_t> text_message_payload(const FillerSource& filler, const SystemTimeFields& message_time,
    std::string_view email_list, std::string_view sms_list, std::string_view text)
{
    TextMessageHeader header;
    std::memset(&header, 0, sizeof header);
    fill(header.Filler, sizeof header.Filler, filler);
    header.MessageTime = message_time;
    header.EmailListLength = int32_t(length_without_nuls(email_list));
    header.SmsListLength = int32_t(length_without_nuls(sms_list));
    header.TextLength = int32_t(length_without_nuls(text));

    std::vector<uint8_t> out;
    append(out, &header, sizeof header);
    append_without_nuls(out, email_list);
    append_without_nuls(out, sms_list);
    append_without_nuls(out, text);
    // With all three texts empty, 156 bytes become 160; with one character, 157 become 168.
    out.resize((out.size() + 4 + 7) / 8 * 8, 0);
    return out;
}

std::vector<uint8_t> picture_mail_payload(const FillerSource& filler, std::span<const MailPicture> pictures,
    std::string_view recipient_list)
{
    if (pictures.size() > kMaxPicturesPerMail)
        return {};
    std::vector<uint8_t> out(kFillerSize);
    fill(out.data(), out.size(), filler);
    bool first = true;
    for (const MailPicture& picture : pictures) {
        UploadJobRecord entry = picture.job;
        std::memset(entry.RemotePath, 0, sizeof entry.RemotePath);
        entry.MailValue = int32_t(FileCrc32(picture.picture));
        // The list is written once, behind the first entry, so later entries announce a length of
        // 0.
        entry.RecipientListLength = first ? int32_t(length_without_nuls(recipient_list)) : 0;
        entry.Flag = 0;
        entry.Size = int32_t(picture.picture.size());
        append(out, &entry, kUploadJobMailHeaderSize);
        if (first)
            append_without_nuls(out, recipient_list);
        append(out, picture.picture.data(), picture.picture.size());
        first = false;
    }
    // Adds 5 to 12 zeros, so an end already four short of a multiple of 8 gains a further 8: 940
    // becomes 952, where text_message_payload's rounding would give 944.
    out.resize(out.size() + 12 - (out.size() + 4) % 8, 0);
    return out;
}

std::vector<uint8_t> index_request_payload(const SystemTimeFields& start_time)
{
    std::vector<uint8_t> out(24, 0);
    std::memcpy(out.data(), &start_time, sizeof start_time);
    return out;
}

std::vector<uint8_t> picture_request_payload(uint32_t picture_index)
{
    std::vector<uint8_t> out(8, 0);
    std::memcpy(out.data(), &picture_index, sizeof picture_index);
    return out;
}

uint32_t FileCrc32(std::span<const uint8_t> bytes)
{
    // This call yields zlib's starting value, which is also the result for empty input.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed large inputs in parts.
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t part = std::min<size_t>(bytes.size() - at, 1u << 30);
        crc = crc32(crc, bytes.data() + at, uInt(part));
        at += part;
    }
    return uint32_t(crc);
}

} // namespace kov
