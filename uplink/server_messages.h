// The plain layouts of what the connection module sends to the central
// server: the 376-byte request header, the message codes and the payloads of
// the text message, the picture mail, the index and the picture requests.
// Everything here is built unsealed; server_codec.h seals it.
#pragma once

#include "foundation/system_time_fields.h"
#include "foundation/upload_job.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

enum class ServerCode : int32_t {
    Status = 35001,
    TextMessage = 35003,
    Hello = 35005,
    UpdateDescription = 35007, // GET "Update.xml" on the update server
    FirstIndex = 35011,
    SecondIndex = 35012,
    Picture = 35013,
    PictureMail = 35015,
    DynamicIp = 35023, // GET "DynamicIP.asp" on the update server
};

inline constexpr size_t kFillerSize = 128;
inline constexpr size_t kComputerNameSize = 32;
inline constexpr size_t kMaxPicturesPerMail = 5;

struct ServerRequestHeader {
    uint8_t Filler[kFillerSize];
    uint8_t InstallationId[64]; // byte +159 set to 0
    SystemTimeFields CreationTime;
    uint8_t reserved_208[32];
    int32_t Code;
    char ComputerName[kComputerNameSize]; // "" on win 3.11 and win 95
    int32_t VersionNumber;
    uint8_t reserved_280[92];
    uint32_t Checksum; // written by the seal
};
static_assert(std::endian::native == std::endian::little, "the layouts are sent in the machine's own byte order");
static_assert(sizeof(ServerRequestHeader) == 376);
static_assert(offsetof(ServerRequestHeader, InstallationId) == 128);
static_assert(offsetof(ServerRequestHeader, CreationTime) == 192);
static_assert(offsetof(ServerRequestHeader, Code) == 240);
static_assert(offsetof(ServerRequestHeader, ComputerName) == 244);
static_assert(offsetof(ServerRequestHeader, VersionNumber) == 276);
static_assert(offsetof(ServerRequestHeader, Checksum) == 372);

struct TextMessageHeader {
    uint8_t Filler[kFillerSize];
    SystemTimeFields MessageTime; // the alarm message file's
    int32_t EmailListLength;
    int32_t SmsListLength;
    int32_t TextLength;
};
static_assert(sizeof(TextMessageHeader) == 156);
static_assert(offsetof(TextMessageHeader, EmailListLength) == 144);

// Where filler bytes come from: the process generator's value / 128 by
// default; tests put a fixed source in its place.
using FillerSource = std::function<uint8_t()>;
FillerSource process_filler();

// What the header says about this installation; read together from one read
// of the global state.
struct InstallationFacts {
    uint8_t installation_id[64] {};
    SystemTimeFields creation_time {};
    int32_t version_number { 0 };
    std::string computer_name; // as the system names itself
    int32_t os_version_index { 0 }; // OsVersion::index()
};

// The computer name as the header carries it: cut to 31 bytes, "?" when it
// is empty, and empty on win 3.11 and win 95.
std::string header_computer_name(std::string_view name, int32_t os_version_index);

ServerRequestHeader make_request_header(ServerCode, const InstallationFacts&, const FillerSource&);

// The payloads, plain, each a multiple of 8 long with its last 4 bytes left
// for the seal's checksum.

// The e-mail list ("name<address>" entries joined by ","), the SMS list
// (numbers joined by ",") and the text; NULs are dropped from all three.
std::vector<uint8_t> text_message_payload(const FillerSource&, const SystemTimeFields& message_time,
    std::string_view email_list, std::string_view sms_list, std::string_view text);

struct MailPicture {
    UploadJobRecord job;          // its first 808 bytes are sent
    std::vector<uint8_t> picture; // the picture file's bytes
};
// At most five pictures (more are refused: an empty result); the recipient
// list follows the first entry only. Each entry's CRC and size are computed
// from the very bytes appended.
std::vector<uint8_t> picture_mail_payload(const FillerSource&, std::span<const MailPicture>,
    std::string_view recipient_list);

std::vector<uint8_t> index_request_payload(const SystemTimeFields& start_time);
std::vector<uint8_t> picture_request_payload(uint32_t picture_index);

// The reflected CRC-32 of IEEE 802.3, as zlib computes it.
uint32_t FileCrc32(std::span<const uint8_t>);

} // namespace kov
