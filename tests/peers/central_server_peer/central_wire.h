// The central server's reading of the wire, written from the message
// contract alone: the request id, the header, the payload of every code, and
// the status block and file transfer it answers with. It shares nothing with
// the client's code but the settings cipher and store, which hold the
// installation's key sets. Every length is checked before a byte is read.
#pragma once

#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kov::peer {

inline constexpr size_t kHeaderSize = 376;
inline constexpr size_t kIdSize = 12;

// sum, count and rolling value (r := rotl(r, 5) xor b) of the bytes.
struct WireId {
    uint32_t sum { 0 };
    uint32_t count { 0 };
    uint32_t rolling { 0 };
    void add(std::span<const uint8_t>);
    std::array<uint8_t, kIdSize> bytes() const;
    bool operator==(const WireId&) const = default;
};

// ISO-8859-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::span<const uint8_t>);

struct Header {
    int32_t code { 0 };
    std::vector<uint8_t> installation_id; // 64 bytes
    SystemTimeFields creation_time {};
    std::string computer_name; // UTF-8
    int32_t version_number { 0 };
};
// From the opened header; nullopt when it is not 376 bytes.
std::optional<Header> decode_header(std::span<const uint8_t> plain);

struct TextMessage {
    SystemTimeFields time {};
    std::string email_list, sms_list, text; // UTF-8
};
std::optional<TextMessage> decode_text_message(std::span<const uint8_t> plain);

struct MailPicture {
    std::string file_name, camera_name; // UTF-8
    SystemTimeFields time {};
    uint32_t crc { 0 };
    bool crc_good { false }; // the CRC field matches the picture's bytes
    int32_t recipient_list_length { 0 };
    int32_t flag { 0 };
    std::vector<uint8_t> bytes;
};
struct PictureMail {
    std::string recipients; // UTF-8
    std::vector<MailPicture> pictures;
};
std::optional<PictureMail> decode_picture_mail(std::span<const uint8_t> plain);

std::optional<SystemTimeFields> decode_index_request(std::span<const uint8_t> plain);
std::optional<uint32_t> decode_picture_request(std::span<const uint8_t> plain);

// Plain replies; the caller seals them.
// A status block of 216 bytes: filler, the 56-byte mask at +128, zeros.
std::vector<uint8_t> status_block(std::span<const uint8_t, 56> mask, std::span<const uint8_t, 128> filler);

// A transfer: the 272-byte descriptor, then the blocks; `parts` receives the
// (offset, length) of every part that is sealed on its own.
struct TransferPlain {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> parts;
};
// `size_delta` and `end_delta` make the descriptor lie about the file.
TransferPlain transfer(std::string_view name, std::span<const uint8_t> file, int32_t size_delta = 0,
    int32_t end_delta = 0);

// Seals and opens with the machine's key sets, one key-set load per message.
class PeerCipher {
public:
    // The mask the store holds now (bytes 128..183 of "Binary14"), or zeros.
    std::array<uint8_t, 56> stored_mask();

    bool open_header(std::span<uint8_t> sealed);
    // With the stored key set, then with `previous_mask` in the stored
    // mask's place. Says which one opened it, if any.
    enum class Opened { No, Current, Previous };
    Opened open_payload(std::span<uint8_t> sealed, const std::optional<std::array<uint8_t, 56>>& previous_mask);
    bool seal_builtin(std::span<uint8_t> plain);
    // Seals every part of a transfer with the server key set.
    bool seal_parts(std::vector<uint8_t>& bytes, const std::vector<std::pair<size_t, size_t>>& parts);

private:
    SettingsStore m_store;
};

} // namespace kov::peer
