/*
 * Checks the messages sent to the server and the handling of its replies. The first group compares
 * plain headers, payloads and request ids with stored vectors; a fixed filler makes those bytes
 * repeatable. The second group runs a ServerCodec on a settings store in a test machine and plays
 * the server itself: a plain transfer is changed if need be, sealed part by part, and then given
 * its reply id. That order matters, because the id covers the sealed bytes. Status replies also
 * change the stored key mask, which the tests read back from the raw settings value.
 */
#include "foundation/settings_cipher.h"
#include "foundation/tests/store_test_support.h"
#include "platform/computer_name.h"
#include "tests/support/machine_fixture.h"
#include "uplink/server_codec.h"
#include "tests/support/golden_vectors.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kov;
using kov::testing::fixed_filler;
using kov::testing::vector_bytes;
using kov::testing::vector_fields;
using kov::testing::vector_picture;

namespace {

// Copies the raw bytes rather than casting, so alignment does not matter; `bytes` must hold at
// least sizeof fields.
SystemTimeFields time_of(const std::vector<uint8_t>& bytes)
{
    SystemTimeFields fields;
    std::memcpy(&fields, bytes.data(), sizeof fields);
    return fields;
}

InstallationFacts vector_facts(std::string name)
{
    InstallationFacts facts;
    for (size_t i = 0; i < 64; ++i)
        facts.installation_id[i] = uint8_t(0x40 + i);
    // The third value is the weekday counted from Sunday as 0: 17 December 2026 is a Thursday,
    // hence 4.
    facts.creation_time = { 2026, 12, 4, 17, 13, 45, 30, 250 };
    facts.version_number = 64;
    facts.computer_name = std::move(name);
    facts.os_version_index = 7;
    return facts;
}

std::vector<uint8_t> bytes_of(const ServerRequestHeader& header)
{
    std::vector<uint8_t> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

UploadJobRecord job(const char* file, const char* camera, SystemTimeFields time)
{
    UploadJobRecord record;
    // Zeroing comes before the fields are set, so the bytes behind a short text such as "Hall" are
    // defined and a comparison with a vector is repeatable. The texts are copied unchecked and
    // must fit their fields.
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.FileName, file);
    std::strcpy(record.RemotePath, "Alarm/Cam1/JPG/ignored.jpg"); // never sent
    std::strcpy(record.CameraName, camera);
    record.Time = time;
    record.MailValue = 12345; // replaced by the picture's CRC
    record.RecipientListLength = 99;
    record.Flag = 5;
    record.Size = 1;
    std::strcpy(record.LocalPath, "/somewhere/local.jpg");
    record.InUse = 1;
    return record;
}

// Gives each test a fresh settings store inside its test machine, and the helpers that play the
// server's side. The store sits behind a pointer because it can be built only once the machine is
// set up.
class ServerCodecTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        store_ptr = std::make_unique<SettingsStore>();
    }
    void TearDown() override
    {
        // The reverse of SetUp(): the store goes while its machine still stands.
        store_ptr.reset();
        MachineTest::TearDown();
    }

    // Seals a plain part as the server does, with the installation's key set.
    void seal(std::span<uint8_t> part, KeySetMode mode = KeySetMode::Server)
    {
        // Seals in place. A failed ASSERT leaves only this helper, so the test is marked as failed
        // but runs on.
        ASSERT_TRUE(store_ref().Seal(part, mode));
    }

    // A reply to `request` that carries `rest`: the id continued, then it.
    static std::vector<uint8_t> reply_to(const RequestId& request, std::vector<uint8_t> rest)
    {
        // Works on a copy, so `request` can serve for further replies. The rest is added before
        // the id is put in front of it, as the id does not cover itself.
        RequestId id = request;
        id.add(rest);
        auto head = id.bytes();
        rest.insert(rest.begin(), head.begin(), head.end());
        return rest;
    }

    // The transfer of a vector, sealed part by part: the descriptor, then the
    // blocks as the contract lays them out.
    std::vector<uint8_t> sealed_transfer(std::vector<uint8_t> plain)
    {
        // The descriptor holds the file size at 0, the name at 4 for 260 bytes and the end offset
        // at 264. Each part is sealed on its own, and std::min keeps a last block of fewer than
        // 1024 bytes within the vector. The plain transfer must have at least 272 bytes.
        seal(std::span(plain).first(272));
        for (size_t at = 272; at < plain.size(); at += 1024)
            seal(std::span(plain).subspan(at, std::min<size_t>(1024, plain.size() - at)));
        return plain;
    }

    std::vector<uint8_t> transfer_vector(size_t size, const std::string& name = "PicDB.idm")
    {
        auto plain = vector_bytes("transfer_" + std::to_string(size) + ".hex");
        // Clearing the whole field first keeps the tail of the vector's own name from showing
        // behind a shorter one. A name of 260 characters fills the field and leaves no NUL.
        std::memset(plain.data() + 4, 0, 260);
        std::memcpy(plain.data() + 4, name.data(), std::min<size_t>(name.size(), 260));
        return plain;
    }

    // The mask the server key set holds now (its stored filler changes at
    // every use, the mask does not).
    std::vector<uint8_t> key_mask()
    {
        auto stored = kov::testing::raw_value("KOVRA", "Binary14");
        // No value, or one of another length, gives an empty mask. Otherwise Shuffle() makes this
        // copy readable in place, and the mask is the 56 bytes from 128 up to 184.
        if (stored.size() != 208)
            return {};
        SettingsCipher::Shuffle(stored);
        return std::vector<uint8_t>(stored.begin() + 128, stored.begin() + 184);
    }

    std::unique_ptr<SettingsStore> store_ptr;
    SettingsStore& store_ref() { return *store_ptr; }
    RequestId request { 0x1234, 376, 0xabcdef };
};

} // namespace

TEST(ServerMessages, TheHeaderMatchesItsVector)
{
    EXPECT_EQ(bytes_of(make_request_header(ServerCode::Hello, vector_facts("watchtower"), fixed_filler())),
        vector_bytes("header_35005.hex"));
}

TEST(ServerMessages, TheComputerNameIsCutTerminatedAndLeftOutOnTheOldestWindows)
{
    struct Case {
        std::string name;
        int32_t os_index;
        std::string sent;
    };
    const std::string long_name(40, 'h');
    // The field has 32 bytes and the last stays NUL, so 40 letters are cut to 31. An empty name is
    // sent as "?", while OS indexes 1 and 2 send no name even when there is one.
    for (const Case& c : { Case { "watchtower", 7, "watchtower" }, Case { long_name, 7, long_name.substr(0, 31) },
             Case { "", 5, "?" }, Case { "watchtower", 2, "" }, Case { "watchtower", 1, "" } }) {
        auto facts = vector_facts(c.name);
        facts.os_version_index = c.os_index;
        const auto header = make_request_header(ServerCode::Status, facts, fixed_filler());
        EXPECT_EQ(std::string(header.ComputerName, ::strnlen(header.ComputerName, 32)), c.sent) << c.name;
        EXPECT_EQ(header.ComputerName[31], 0);
    }
    auto win95 = vector_facts("watchtower");
    win95.os_version_index = 2;
    EXPECT_EQ(bytes_of(make_request_header(ServerCode::Status, win95, fixed_filler())), vector_bytes("header_35001.hex"));
}

TEST(ServerMessages, ThePayloadsMatchTheirVectors)
{
    // The time and the three texts are taken out of the vector itself, so the payload built from
    // them must give back the same bytes.
    const auto text_fields = vector_fields("text_message_35003.hex");
    auto as_text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    EXPECT_EQ(text_message_payload(fixed_filler(), time_of(text_fields[1]), as_text(text_fields[5]),
                  as_text(text_fields[6]), as_text(text_fields[7])),
        vector_bytes("text_message_35003.hex"));

    std::vector<MailPicture> pictures {
        { job("00000001.jpg", "Hall", { 2026, 12, 4, 17, 13, 45, 32, 100 }), vector_picture(1, 37) },
        { job("00000002.jpg", "Yard", { 2026, 12, 4, 17, 13, 45, 33, 200 }), vector_picture(2, 1021) },
    };
    EXPECT_EQ(picture_mail_payload(fixed_filler(), pictures, "Ann<ann@example.invalid>"),
        vector_bytes("picture_mail_35015.hex"));
    // A sixth picture gives an empty payload, not one cut to five.
    EXPECT_TRUE(picture_mail_payload(fixed_filler(), std::vector<MailPicture>(6, pictures[0]), "").empty())
        << "at most five pictures";

    EXPECT_EQ(index_request_payload({ 2026, 11, 0, 1, 0, 0, 0, 0 }), vector_bytes("index_request_35011.hex"));
    EXPECT_EQ(picture_request_payload(4711), vector_bytes("picture_request_35013.hex"));
}

TEST(ServerMessages, TextsLoseTheirNulsAndTheLengthsCountWhatIsSent)
{
    // The explicit length 3 keeps the NUL inside the string; without it the text would end after
    // "a". Three lengths of 4 bytes from 144 put the texts at 156, where 2 + 0 + 1 characters
    // stand together as "abx" with no separators.
    const auto payload = text_message_payload(fixed_filler(), {}, std::string("a\0b", 3), "", "x");
    int32_t lengths[3];
    std::memcpy(lengths, payload.data() + 144, sizeof lengths);
    EXPECT_EQ(lengths[0], 2);
    EXPECT_EQ(lengths[1], 0);
    EXPECT_EQ(lengths[2], 1);
    EXPECT_EQ(std::string(payload.begin() + 156, payload.begin() + 159), "abx");
    EXPECT_EQ(payload.size() % 8, 0u);
}

TEST(ServerMessages, RequestIdsMatchTheirVectors)
{
    const auto fields = vector_fields("request_ids.hex");
    ASSERT_EQ(fields.size(), 10u);
    // Fields 0 to 7 are four pairs of a body and its expected id. Field 8 is one more body, and
    // field 9 the reply to it.
    for (size_t i = 0; i < 8; i += 2) {
        const auto id = request_id_of(fields[i]).bytes();
        EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.end()), fields[i + 1]) << "body " << i / 2;
    }
    const RequestId id = request_id_of(fields[8]);
    EXPECT_TRUE(reply_id_matches(id, fields[9]));
    auto changed = fields[9];
    changed.back() ^= 1;
    EXPECT_FALSE(reply_id_matches(id, changed));
}

TEST(ServerMessages, TheCrcIsZlibs)
{
    const std::string text = "123456789";
    // 0xCBF43926 is the published check value of this CRC for the nine digits.
    EXPECT_EQ(FileCrc32(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())), 0xCBF43926u);
    EXPECT_EQ(FileCrc32({}), 0u);
}

TEST_F(ServerCodecTest, ABodyIsTheHeaderSealedBuiltinThenThePayloadSealedWithTheServerKeySet)
{
    ServerCodec codec(store_ref(), fixed_filler());
    const auto payload = vector_bytes("text_message_35003.hex");
    auto body = codec.build_body(ServerCode::TextMessage, payload);
    ASSERT_TRUE(body.ok()) << body.error().message;
    ASSERT_EQ(body->size(), 376 + payload.size());

    std::vector<uint8_t> header(body->begin(), body->begin() + 376);
    ASSERT_TRUE(store_ref().Open(header, KeySetMode::Builtin));
    const auto expected = bytes_of(make_request_header(ServerCode::TextMessage, codec.installation_facts(),
        fixed_filler()));
    // The last four bytes belong to the sealing and not to the message, so they are left out here
    // and for the payload below.
    EXPECT_TRUE(std::equal(header.begin(), header.end() - 4, expected.begin()));
    EXPECT_EQ(int32_t(header[240] | header[241] << 8 | header[242] << 16 | header[243] << 24), 35003);
    const GlobalState state = store_ref().ReadGlobalState();
    EXPECT_EQ(0, std::memcmp(header.data() + 128, state.InstallationId, 31));
    EXPECT_EQ(header[159], 0);
    EXPECT_EQ(0, std::memcmp(header.data() + 192, &state.CreationTime, 16));

    std::vector<uint8_t> sealed_payload(body->begin() + 376, body->end());
    // Must come before Open(), which works in place: afterwards the bytes would be plain again and
    // prove nothing about the sealing.
    EXPECT_NE(sealed_payload, payload);
    ASSERT_TRUE(store_ref().Open(sealed_payload, KeySetMode::Server));
    EXPECT_TRUE(std::equal(sealed_payload.begin(), sealed_payload.end() - 4, payload.begin()));

    auto hello = codec.build_body(ServerCode::Hello);
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello->size(), 376u);
    // 13 bytes are not a multiple of 8, as the payloads built above are, and the body is refused.
    EXPECT_FALSE(codec.build_body(ServerCode::TextMessage, std::vector<uint8_t>(13)).ok());
}

TEST_F(ServerCodecTest, AHeaderOnWindows95CarriesNoComputerName)
{
    machine().write_profile("platform = 9x\nmajor = 4\nminor = 0\n");
    // The fixture's store was built before this profile was written, so the test makes its own
    // afterwards.
    SettingsStore old_store;
    ServerCodec codec(old_store, fixed_filler());
    auto body = codec.build_body(ServerCode::Hello);
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(old_store.Open(*body, KeySetMode::Builtin));
    EXPECT_EQ(std::vector<uint8_t>(body->begin() + 244, body->begin() + 276), std::vector<uint8_t>(32, 0));
}

TEST_F(ServerCodecTest, TransfersOfEverySizeOpenToTheirFileBytes)
{
    ServerCodec codec(store_ref());
    // A block of 1024 bytes carries 1020 of the file. The sizes therefore cover an empty file, one
    // byte, both sides of a full block, two blocks exactly (2040), and 5000 as four full blocks
    // and 920 bytes.
    for (size_t size : { 0, 1, 1019, 1020, 1021, 2040, 5000 }) {
        SCOPED_TRACE(size);
        auto reply = reply_to(request, sealed_transfer(transfer_vector(size)));
        auto file = codec.open_transfer_reply(ServerCode::FirstIndex, request, reply);
        ASSERT_TRUE(file.ok()) << file.error().message;
        EXPECT_EQ(file->bytes, vector_picture(7, size));

        // Bytes after the end offset are covered by the id and otherwise ignored.
        auto longer = sealed_transfer(transfer_vector(size));
        // Added after the sealing, so that they belong to no block, and before reply_to(), so that
        // the id still matches.
        longer.insert(longer.end(), { 'x', 'y', 'z' });
        auto with_tail = codec.open_transfer_reply(ServerCode::FirstIndex, request, reply_to(request, longer));
        ASSERT_TRUE(with_tail.ok());
        EXPECT_EQ(with_tail->bytes, vector_picture(7, size));
    }
}

TEST_F(ServerCodecTest, TheIndexTransfersMustNameTheirOwnFile)
{
    ServerCodec codec(store_ref());
    auto history = reply_to(request, sealed_transfer(transfer_vector(1021, "dbhistory.LOG")));
    EXPECT_TRUE(codec.open_transfer_reply(ServerCode::SecondIndex, request, history).ok()) << "case is ignored";
    // The same bytes have just passed as the second index, so it is the name that makes them fail
    // here.
    EXPECT_FALSE(codec.open_transfer_reply(ServerCode::FirstIndex, request, history).ok());
}

TEST_F(ServerCodecTest, APictureTransferIsTakenWhateverItsName)
{
    ServerCodec codec(store_ref());
    // The name of a picture is handed back but not judged. The one of 260 characters has no NUL,
    // so reading it must stop at the end of the field.
    for (const std::string& name : { std::string("../x"), std::string("unknown.bin"), std::string(260, 'n') }) {
        auto reply = reply_to(request, sealed_transfer(transfer_vector(1021, name)));
        auto file = codec.open_transfer_reply(ServerCode::Picture, request, reply);
        ASSERT_TRUE(file.ok()) << file.error().message;
        EXPECT_EQ(file->bytes, vector_picture(7, 1021));
        EXPECT_LE(file->name.size(), 260u);
    }
}

TEST_F(ServerCodecTest, ANewKeyMaskFromAStatusReplyIsStoredAndUsedFromThenOn)
{
    ServerCodec codec(store_ref());
    auto block = vector_bytes("status_block.hex");
    // Taken before the block is sealed in place, while the mask can still be read.
    const std::vector<uint8_t> new_mask(block.begin() + 128, block.begin() + 184);
    seal(block, KeySetMode::Builtin);
    const auto old_value = kov::testing::raw_value("KOVRA", "Binary14");
    ASSERT_TRUE(codec.apply_status_reply(request, reply_to(request, block)).ok());
    EXPECT_EQ(key_mask(), new_mask);

    // A payload sealed now opens with the new mask only.
    auto body = codec.build_body(ServerCode::TextMessage, vector_bytes("text_message_35003.hex"));
    ASSERT_TRUE(body.ok());
    std::vector<uint8_t> payload(body->begin() + 376, body->end());
    // Each try needs its own copy, because Open() changes the bytes it is given. Putting the
    // earlier stored value back then shows that the payload depends on the new mask and not on the
    // old one.
    auto with_new = payload;
    EXPECT_TRUE(store_ref().Open(with_new, KeySetMode::Server));
    kov::testing::set_raw_value("KOVRA", "Binary14", old_value);
    auto with_old = payload;
    EXPECT_FALSE(store_ref().Open(with_old, KeySetMode::Server));
}

TEST_F(ServerCodecTest, BadRepliesAreRefusedWithNoBytesAndTheMaskUnchanged)
{
    ServerCodec codec(store_ref());
    // Make the mask exist, so that "unchanged" means something.
    {
        auto block = vector_bytes("status_block.hex");
        seal(block, KeySetMode::Builtin);
        ASSERT_TRUE(codec.apply_status_reply(request, reply_to(request, block)).ok());
    }
    const auto mask_before = key_mask();

    auto good_status = vector_bytes("status_block.hex");
    seal(good_status, KeySetMode::Builtin);
    auto bad_checksum = good_status;
    // Changed after sealing, so the checksum no longer fits.
    bad_checksum[100] ^= 0x40;
    auto short_block = vector_bytes("status_block.hex");
    // 208 is 8 short of the 216 needed. Cutting before the sealing keeps the checksum right and
    // leaves the length as the fault.
    short_block.resize(208);
    seal(short_block, KeySetMode::Builtin);

    // The change is made before sealing and before the id, so checksums and id are right and just
    // the altered number is false.
    auto lying = [&](size_t size, auto change) {
        auto plain = transfer_vector(size);
        change(plain);
        return reply_to(request, sealed_transfer(plain));
    };
    auto set_int = [](std::vector<uint8_t>& bytes, size_t at, int32_t value) { std::memcpy(bytes.data() + at, &value, 4); };

    struct Case {
        const char* what;
        ServerCode code;
        std::vector<uint8_t> reply;
    };
    // But for the first and third case the ids are right, so a later check has to refuse. A file
    // of 1021 bytes needs two blocks, since one holds 1020: a size of 2041 would need three and
    // 1000 only one. Byte 5 lies in the descriptor's name, byte 300 in the first block. The
    // oversize reply is filled with zeros up to the limit, and the id in front takes it over; such
    // a tail would otherwise be ignored.
    std::vector<Case> cases {
        { "11 bytes", ServerCode::Status, std::vector<uint8_t>(11, 0) },
        { "the id alone for a status", ServerCode::Status, reply_to(request, {}) },
        { "a wrong id", ServerCode::Status, [&] { auto r = reply_to(request, good_status); r[0] ^= 1; return r; }() },
        { "a status block with a bad checksum", ServerCode::Status, reply_to(request, bad_checksum) },
        { "a status block shorter than 216 bytes", ServerCode::Status, reply_to(request, short_block) },
        { "a descriptor with a bad checksum", ServerCode::FirstIndex,
            [&] { auto t = sealed_transfer(transfer_vector(1021)); t[5] ^= 1; return reply_to(request, t); }() },
        { "a block with a bad checksum", ServerCode::FirstIndex,
            [&] { auto t = sealed_transfer(transfer_vector(2040)); t[300] ^= 1; return reply_to(request, t); }() },
        { "a size larger than the blocks", ServerCode::FirstIndex,
            lying(1021, [&](auto& p) { set_int(p, 0, 2041); }) },
        { "a size smaller than the blocks", ServerCode::FirstIndex,
            lying(1021, [&](auto& p) { set_int(p, 0, 1000); }) },
        { "a negative size", ServerCode::FirstIndex, lying(1021, [&](auto& p) { set_int(p, 0, -1); }) },
        { "an end offset past the reply", ServerCode::FirstIndex,
            lying(1021, [&](auto& p) { set_int(p, 264, 272 + 1024 + 1024); }) },
        { "an end offset short of the blocks", ServerCode::FirstIndex,
            lying(1021, [&](auto& p) { set_int(p, 264, 272 + 1024); }) },
        { "a short last block", ServerCode::FirstIndex,
            [&] { auto t = sealed_transfer(transfer_vector(1021)); t.resize(t.size() - 8); return reply_to(request, t); }() },
        { "a name with a slash", ServerCode::FirstIndex,
            reply_to(request, sealed_transfer(transfer_vector(1, "x/PicDB.idm"))) },
        { "a name with dots", ServerCode::SecondIndex,
            reply_to(request, sealed_transfer(transfer_vector(1, "..\\DBHistory.log"))) },
        { "an unknown name", ServerCode::FirstIndex, reply_to(request, sealed_transfer(transfer_vector(1, "other.idm"))) },
        { "no descriptor", ServerCode::Picture, reply_to(request, std::vector<uint8_t>(100, 0)) },
        { "an oversize reply", ServerCode::FirstIndex,
            [&] { auto t = sealed_transfer(transfer_vector(1)); t.resize(kLargestServerReply); return reply_to(request, t); }() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.code == ServerCode::Status) {
            EXPECT_FALSE(codec.apply_status_reply(request, c.reply).ok());
        } else {
            auto file = codec.open_transfer_reply(c.code, request, c.reply);
            EXPECT_FALSE(file.ok());
        }
        // Compared after each case, so a reply that is refused but still touched the mask is
        // caught with its name in the trace.
        EXPECT_EQ(key_mask(), mask_before);
    }
    EXPECT_FALSE(codec.check_plain_reply(request, std::vector<uint8_t>(11, 0)).ok());
    const auto exact = request.bytes();
    // Nothing has to follow the id in a plain reply, whereas the same reply was refused above as a
    // status.
    EXPECT_TRUE(codec.check_plain_reply(request, std::vector<uint8_t>(exact.begin(), exact.end())).ok())
        << "a reply of exactly the id passes";
    EXPECT_TRUE(codec.check_plain_reply(request, reply_to(request, { 1, 2, 3 })).ok());
}
