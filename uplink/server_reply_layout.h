// What a central server's reply must look like before any of it is used: the
// request id's arithmetic, and the layout of a file transfer (descriptor and
// data blocks) checked on the descriptor as already opened. Pure functions on
// bytes, with no store and no cipher, so the fuzz build compiles them alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

// A reply larger than this is refused before it is looked at.
inline constexpr size_t kLargestServerReply = size_t(64) * 1024 * 1024;

inline constexpr size_t kRequestIdSize = 12;
inline constexpr size_t kTransferDescriptorSize = 272;
inline constexpr size_t kTransferNameSize = 260;
inline constexpr size_t kTransferBlockSize = 1024;
inline constexpr size_t kTransferBlockData = 1020;
// The status reply's block: at least this long, its first bytes the new key mask.
inline constexpr size_t kStatusBlockMinimum = 216;

// Three running values over the bytes of a request, continued over its reply.
struct RequestId {
    uint32_t sum { 0 };     // of the bytes, modulo 2^32
    uint32_t count { 0 };   // of the bytes
    uint32_t rolling { 0 }; // r := rotl(r, 5) xor b, per byte

    bool operator==(const RequestId&) const = default;

    void add(std::span<const uint8_t> bytes);
    std::array<uint8_t, kRequestIdSize> bytes() const; // little-endian, in that order
    static RequestId from_bytes(std::span<const uint8_t, kRequestIdSize>);
};

// The id of a request body, exactly as sent.
RequestId request_id_of(std::span<const uint8_t> body);

// Whether a reply carries the id of its request: the request's values
// continued over the reply's bytes from 12 on must equal its first 12 bytes.
// A reply shorter than 12 bytes, or larger than the bound, never does.
bool reply_id_matches(const RequestId& request, std::span<const uint8_t> reply);

// Where each data block of a transfer lies, counted from the reply's start.
struct TransferBlock {
    size_t offset { 0 };
    size_t length { 0 };      // sealed length: 1024, or the last one's
    size_t data_length { 0 }; // file bytes it carries
};

struct TransferLayout {
    uint32_t file_size { 0 };
    std::string name; // the descriptor's name, read within its field
    std::vector<TransferBlock> blocks;
};

// How the transfer's name is judged: a required name (compared without case;
// anything else, or a name with "/", "\\" or "..", fails), or not at all.
struct TransferNameRule {
    std::optional<std::string_view> required;
};

// The reply offset of the descriptor and its expected end for a file size.
inline constexpr size_t kTransferDescriptorOffset = kRequestIdSize;
// The end offset a transfer of `file_size` bytes carries (counted from the
// descriptor's start).
size_t transfer_end_offset(uint32_t file_size);

// Checks an opened descriptor against a reply of `reply_size` bytes: the
// size within the bound, the end offset equal to the block layout's and
// within the reply, and the name rule. An empty result is a refusal, and
// `why` then says what was wrong.
std::optional<TransferLayout> check_transfer_layout(std::span<const uint8_t, kTransferDescriptorSize> descriptor,
    size_t reply_size, TransferNameRule, std::string* why = nullptr);

} // namespace kov
