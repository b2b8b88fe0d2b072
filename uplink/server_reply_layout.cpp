/*
 * Decides whether a server reply belongs to its request and where the blocks of a file transfer
 * lie in it. The request's three running values are continued over the reply and compared with the
 * id at its front. For a transfer, the opened descriptor's size, end offset and name are checked
 * first, and the block list is built after that, so a caller gets either a complete layout or
 * none.
 */
#include "uplink/server_reply_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kov {

namespace {

uint32_t load_le32(const uint8_t* at)
{
    // Each byte is widened before its shift, and reading byte by byte makes alignment and the
    // machine's byte order irrelevant.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void store_le32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

bool same_without_case(std::string_view a, std::string_view b)
{
    // The form with both ends makes names of different length unequal. Only ASCII letters are
    // folded, whatever the locale.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool refuse(std::string* why, const char* text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

void RequestId::add(std::span<const uint8_t> bytes)
{
    for (uint8_t byte : bytes) {
        sum += byte;
        // The order of the bytes matters here, unlike in the sum: 01 02 gives 0x22, 02 01 gives
        // 0x41. Adding a body in pieces gives the same values as adding it whole.
        rolling = std::rotl(rolling, 5) ^ byte;
    }
    count += uint32_t(bytes.size());
}

std::array<uint8_t, kRequestIdSize> RequestId::bytes() const
{
    std::array<uint8_t, kRequestIdSize> out {};
    store_le32(out.data(), sum);
    store_le32(out.data() + 4, count);
    store_le32(out.data() + 8, rolling);
    return out;
}

RequestId RequestId::from_bytes(std::span<const uint8_t, kRequestIdSize> bytes)
{
    return { load_le32(bytes.data()), load_le32(bytes.data() + 4), load_le32(bytes.data() + 8) };
}

RequestId request_id_of(std::span<const uint8_t> body)
{
    RequestId id;
    id.add(body);
    return id;
}

bool reply_id_matches(const RequestId& request, std::span<const uint8_t> reply)
{
    if (reply.size() < kRequestIdSize || reply.size() > kLargestServerReply)
        return false;
    // A copy, so the request's own values stay as they were. For a body of 376 bytes and a reply
    // of 20, the continued count is 376 + 8 = 384.
    RequestId continued = request;
    continued.add(reply.subspan(kRequestIdSize));
    return continued == RequestId::from_bytes(reply.first<kRequestIdSize>());
}

size_t transfer_end_offset(uint32_t file_size)
{
    if (file_size == 0)
        return kTransferDescriptorSize;
    // For 1021 bytes there are 2 blocks; the last carries 1 byte and is 8 long, so the end is 272
    // + 1024 + 8 = 1304.
    const size_t blocks = (size_t(file_size) + kTransferBlockData - 1) / kTransferBlockData;
    const size_t last_data = size_t(file_size) - kTransferBlockData * (blocks - 1);
    const size_t last_length = (last_data + 4 + 7) / 8 * 8;
    return kTransferDescriptorSize + kTransferBlockSize * (blocks - 1) + last_length;
}

std::optional<TransferLayout> check_transfer_layout(std::span<const uint8_t, kTransferDescriptorSize> descriptor,
    size_t reply_size, TransferNameRule rule, std::string* why)
{
    // Read as signed, so a size with the top bit set is refused as negative.
    const int32_t size = int32_t(load_le32(descriptor.data()));
    const uint32_t end_offset = load_le32(descriptor.data() + 4 + kTransferNameSize);
    if (size < 0 || size_t(size) > kLargestServerReply) {
        refuse(why, "the file size is out of range");
        return std::nullopt;
    }
    const size_t expected_end = transfer_end_offset(uint32_t(size));
    if (end_offset != expected_end) {
        refuse(why, "the end offset does not match the file size");
        return std::nullopt;
    }
    // The first test keeps the subtraction from wrapping around. Bytes after the transfer's end
    // are accepted.
    if (reply_size < kTransferDescriptorOffset || reply_size - kTransferDescriptorOffset < expected_end) {
        refuse(why, "the reply is shorter than its transfer");
        return std::nullopt;
    }

    const char* field = reinterpret_cast<const char*>(descriptor.data() + 4);
    // The field may be filled to its last byte without a NUL, hence the bounded length.
    std::string name(field, ::strnlen(field, kTransferNameSize));
    if (rule.required) {
        const bool unsafe = name.find('/') != std::string::npos || name.find('\\') != std::string::npos
            || name.find("..") != std::string::npos;
        if (unsafe || !same_without_case(name, *rule.required)) {
            refuse(why, "the transfer names another file");
            return std::nullopt;
        }
    }

    TransferLayout layout;
    layout.file_size = uint32_t(size);
    layout.name = std::move(name);
    size_t offset = kTransferDescriptorOffset + kTransferDescriptorSize;
    size_t left = size_t(size);
    // Must cut the file as transfer_end_offset does, since the reply's length was checked against
    // that end. For 1021 bytes the blocks lie at 284 (1024 long) and 1308 (8 long), ending at 1316
    // = 12 + 1304. An empty file has no blocks.
    while (left > 0) {
        TransferBlock block;
        block.offset = offset;
        block.data_length = std::min(left, kTransferBlockData);
        block.length = left > kTransferBlockData ? kTransferBlockSize : (block.data_length + 4 + 7) / 8 * 8;
        layout.blocks.push_back(block);
        offset += block.length;
        left -= block.data_length;
    }
    return layout;
}

} // namespace kov
