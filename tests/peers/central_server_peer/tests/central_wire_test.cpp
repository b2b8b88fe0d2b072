// The peer's decoders against the golden vectors made from the message
// contract, and against hostile payloads.
#include "tests/peers/central_server_peer/central_wire.h"
#include "tests/support/golden_vectors.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kov::peer;
using kov::testing::vector_bytes;
using kov::testing::vector_fields;
using kov::testing::vector_picture;

TEST(CentralWire, TheIdMatchesItsVectors)
{
    const auto fields = vector_fields("request_ids.hex");
    ASSERT_EQ(fields.size(), 10u);
    // The first eight fields are pairs: the input, then its expected id.
    for (size_t i = 0; i < 8; i += 2) {
        WireId id;
        id.add(fields[i]);
        const auto bytes = id.bytes();
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), fields[i + 1]);
    }
    WireId continued;
    continued.add(fields[8]);
    // The last vector is an id that runs over two pieces: field 8, then field 9 without its first
    // 12 bytes, which hold the expected id itself. It fails if add starts afresh on its second
    // call.
    continued.add(std::span(fields[9]).subspan(12));
    const auto bytes = continued.bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(fields[9].begin(), fields[9].begin() + 12));
}

TEST(CentralWire, TheHeaderVectorDecodes)
{
    auto header = decode_header(vector_bytes("header_35005.hex"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->code, 35005);
    EXPECT_EQ(header->computer_name, "watchtower");
    EXPECT_EQ(header->version_number, 64);
    EXPECT_EQ(header->creation_time.year, 2026);
    EXPECT_EQ(header->creation_time.milliseconds, 250);
    EXPECT_EQ(header->installation_id[0], 0x40);
    // The id starts at +128, so index 31 is byte +159 of the header.
    EXPECT_EQ(header->installation_id[31], 0) << "byte +159";
    auto win95 = decode_header(vector_bytes("header_35001.hex"));
    ASSERT_TRUE(win95);
    EXPECT_EQ(win95->computer_name, "");
    // One byte short of the 376 the decoder insists on.
    EXPECT_FALSE(decode_header(std::vector<uint8_t>(375)));
}

TEST(CentralWire, ThePayloadVectorsDecode)
{
    auto message = decode_text_message(vector_bytes("text_message_35003.hex"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->email_list, "J\xc3\xbcrgen<juergen@example.invalid>,Ann<ann@example.invalid>");
    EXPECT_EQ(message->sms_list, "+49170000001,+49170000002");
    EXPECT_EQ(message->text, "Alarm Cam1 Hall\r\n17.12.2026 13:45");
    EXPECT_EQ(message->time.second, 31);

    auto mail = decode_picture_mail(vector_bytes("picture_mail_35015.hex"));
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->recipients, "Ann<ann@example.invalid>");
    ASSERT_EQ(mail->pictures.size(), 2u);
    EXPECT_EQ(mail->pictures[0].file_name, "00000001.jpg");
    EXPECT_EQ(mail->pictures[0].camera_name, "Hall");
    EXPECT_EQ(mail->pictures[0].bytes, vector_picture(1, 37));
    // This picture is found only if the first entry's recipient list and 37 picture bytes were
    // skipped exactly.
    EXPECT_EQ(mail->pictures[1].bytes, vector_picture(2, 1021));
    EXPECT_EQ(mail->pictures[1].recipient_list_length, 0);
    EXPECT_TRUE(mail->pictures[0].crc_good);
    EXPECT_TRUE(mail->pictures[1].crc_good);

    auto start = decode_index_request(vector_bytes("index_request_35011.hex"));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->month, 11);
    EXPECT_EQ(decode_picture_request(vector_bytes("picture_request_35013.hex")), 4711u);
}

TEST(CentralWire, TheRepliesMatchTheirVectors)
{
    // The sizes lie around the 1020-byte block limit: 0 has no block, 1019 and 1020 fill one block
    // of 1024, 1021 adds a block of 8, and 2040 makes two full ones.
    for (size_t size : { 0, 1, 1019, 1020, 1021, 2040, 5000 }) {
        const auto file = vector_picture(7, size);
        EXPECT_EQ(transfer("PicDB.idm", file).bytes, vector_bytes("transfer_" + std::to_string(size) + ".hex"))
            << size;
    }
    const auto block = vector_bytes("status_block.hex");
    // Mask and filler are cut from the vector itself, so the comparison checks where they are
    // placed and that the remaining bytes are zero.
    std::array<uint8_t, 56> mask;
    std::array<uint8_t, 128> filler;
    std::copy_n(block.begin() + 128, 56, mask.begin());
    std::copy_n(block.begin(), 128, filler.begin());
    EXPECT_EQ(status_block(mask, filler), block);
}

TEST(CentralWire, HostilePayloadsAreRefusedWithoutReadingPastThem)
{
    // Takes the vector by value: each case damages its own copy and the next starts from intact
    // bytes.
    auto set = [](std::vector<uint8_t> bytes, size_t at, int32_t value) {
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    const auto text = vector_bytes("text_message_35003.hex");
    const auto mail = vector_bytes("picture_mail_35015.hex");
    EXPECT_FALSE(decode_text_message(set(text, 144, 100000)));
    EXPECT_FALSE(decode_text_message(set(text, 152, -1)));
    // Cutting 8 bytes keeps the size a multiple of 8, so the refusal has to come from the sum of
    // the lengths.
    EXPECT_FALSE(decode_text_message(std::vector<uint8_t>(text.begin(), text.end() - 8)));
    EXPECT_FALSE(decode_text_message(std::vector<uint8_t>(64)));
    // The first entry starts at 128, with its picture size at +804 and its recipient list length
    // at +796.
    EXPECT_FALSE(decode_picture_mail(set(mail, 128 + 804, 1 << 30)));
    EXPECT_FALSE(decode_picture_mail(set(mail, 128 + 804, -5)));
    EXPECT_FALSE(decode_picture_mail(set(mail, 128 + 796, 1 << 30)));
    // Here the second picture claims 1021 bytes while only 1019 are left.
    EXPECT_FALSE(decode_picture_mail(std::vector<uint8_t>(mail.begin(), mail.end() - 8)));
    // A multiple of 8, but below the minimum of 128 + 12.
    EXPECT_FALSE(decode_picture_mail(std::vector<uint8_t>(136)));
    EXPECT_FALSE(decode_index_request(std::vector<uint8_t>(16)));
    EXPECT_FALSE(decode_picture_request(std::vector<uint8_t>(4)));

    auto bad_crc = mail;
    // Skips the 128 leading bytes, the entry and the 24-byte recipient list, to reach the
    // picture's fourth byte. No length changes, so the mail still decodes and only this picture's
    // CRC flag drops.
    bad_crc.at(128 + 808 + 24 + 3) ^= 1; // a byte of the first picture
    auto decoded = decode_picture_mail(bad_crc);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->pictures[0].crc_good);
    EXPECT_TRUE(decoded->pictures[1].crc_good);
}
