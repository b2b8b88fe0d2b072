// The client's message formats against the central server peer, which was
// written from the contract alone: bodies the codec builds, posted by a plain
// socket client and read back from the peer's record, and the peer's replies
// opened by the codec_ptr-> The scenarios are seen on the wire.
#include "foundation/settings_store.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/golden_vectors.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/http_post_client.h"
#include "tests/support/wait_and_read.h"
#include "uplink/server_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace kov;
using kov::testing::CentralServerPeer;
using kov::testing::HttpPostClient;
using kov::testing::PostResponse;
using kov::testing::vector_picture;

namespace {

// Each test gets its own store, codec and peer, so the peer's record and counters start afresh.
// body_for builds a request, post sends it, last_record shows what the peer made of it, and the
// codec then judges the reply.
class CentralServerRoundTrip : public kov::testing::MachineTest {
protected:
    // The peer starts on this test's machine, once it exists.
    void SetUp() override
    {
        MachineTest::SetUp();
        store_ptr = std::make_unique<SettingsStore>();
        codec_ptr = std::make_unique<ServerCodec>(*store_ptr);
        peer_process.emplace();
    }
    void TearDown() override
    {
        // Undoes SetUp backwards: the peer stops first, the codec goes before the store it was
        // built on, and the machine goes last.
        peer_process.reset();
        codec_ptr.reset();
        store_ptr.reset();
        MachineTest::TearDown();
    }

    // Pairs a reply with the id of the request it answers, because the codec's checks take both.
    // The response is empty when none came back.
    struct Exchange {
        RequestId id;
        std::optional<PostResponse> response;
    };

    std::vector<uint8_t> body_for(ServerCode code, const std::vector<uint8_t>& payload = {})
    {
        auto body = codec_ptr->build_body(code, payload);
        // A function that returns a value cannot use ASSERT, so a failed build is recorded here
        // and an empty body is returned.
        EXPECT_TRUE(body.ok());
        return body.ok() ? *body : std::vector<uint8_t> {};
    }

    Exchange post(const std::vector<uint8_t>& body)
    {
        // The id is read out of the body itself, so a body built earlier and posted late is still
        // checked against its own id.
        return { request_id_of(body), kov::testing::post_once(peer_ref().port(), "/kovraserver.asp", body) };
    }

    Exchange post(ServerCode code, const std::vector<uint8_t>& payload = {}) { return post(body_for(code, payload)); }

    nlohmann::json last_record()
    {
        // An empty record gives a null json. Looking up a key in it gives null again, so an
        // expectation on it fails instead of crashing the test.
        auto lines = peer_ref().record();
        return lines.empty() ? nlohmann::json {} : lines.back();
    }

    std::string served_file(const std::vector<uint8_t>& bytes)
    {
        const std::string path = machine().root() + "/served.bin";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before its path is handed to the peer. The name is fixed: a second call in one
        // test replaces the first file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    std::unique_ptr<SettingsStore> store_ptr;
    std::unique_ptr<ServerCodec> codec_ptr;
    std::optional<CentralServerPeer> peer_process;
    // Valid only between SetUp and TearDown, while the optional holds a peer.
    CentralServerPeer& peer_ref() { return *peer_process; }
};

UploadJobRecord job(const char* file, const char* camera)
{
    // Builds a job whose unset fields and text tails are zero. The names are copied without a
    // length check, so they must fit their fields with the closing zero.
    UploadJobRecord record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.FileName, file);
    std::strcpy(record.CameraName, camera);
    record.Time = { 2026, 12, 4, 17, 14, 0, 1, 0 };
    return record;
}

} // namespace

TEST_F(CentralServerRoundTrip, AHelloIsDecodedAndItsReplyCarriesTheId)
{
    auto exchange = post(ServerCode::Hello);
    ASSERT_TRUE(exchange.response);
    EXPECT_EQ(exchange.response->status, 200);
    EXPECT_TRUE(codec_ptr->check_plain_reply(exchange.id, exchange.response->body).ok());

    auto line = last_record();
    EXPECT_EQ(line["code"], 35005);
    EXPECT_EQ(line["header_good"], true);
    EXPECT_EQ(line["form"], "origin");
    const GlobalState state = store_ptr->ReadGlobalState();
    EXPECT_EQ(line["version_number"], state.VersionNumber);
    EXPECT_EQ(line["creation_time"][0], state.CreationTime.year);
    // The name is compared by its first 31 characters, so a longer computer name is expected to
    // arrive cut to that length.
    EXPECT_EQ(line["computer_name"], codec_ptr->installation_facts().computer_name.substr(0, 31));
}

TEST_F(CentralServerRoundTrip, ATextMessageArrivesWithItsListsAndLatin1Text)
{
    const SystemTimeFields when { 2026, 12, 4, 17, 14, 0, 2, 0 };
    // The text goes in as Latin-1, where the u-umlaut is the single byte FC, and is expected in
    // the peer's record as UTF-8, the two bytes C3 BC. A hex escape runs on through every hex
    // digit after it: it ends here only because r is not one.
    auto exchange = post(ServerCode::TextMessage,
        text_message_payload(process_filler(), when, "J\xfcrgen<j@example.invalid>", "+491700", "Alarm \xfc"));
    ASSERT_TRUE(exchange.response);
    EXPECT_TRUE(codec_ptr->check_plain_reply(exchange.id, exchange.response->body).ok());
    auto line = last_record();
    EXPECT_EQ(line["payload_good"], true);
    EXPECT_EQ(line["email_list"], "J\xc3\xbcrgen<j@example.invalid>");
    EXPECT_EQ(line["sms_list"], "+491700");
    EXPECT_EQ(line["text"], "Alarm \xc3\xbc");
    // Index 6 is the seventh member of the time above, whose value is 2.
    EXPECT_EQ(line["message_time"][6], 2);
}

TEST_F(CentralServerRoundTrip, PictureMailArrivesWithGoodCrcsAndThePicturesStored)
{
    // Two sizes in one mail, 4000 bytes and a single byte, show that the second picture is found
    // right after the first whatever its length.
    std::vector<MailPicture> pictures { { job("00000001.jpg", "Hall"), vector_picture(3, 4000) },
        { job("00000002.jpg", "Yard"), vector_picture(4, 1) } };
    auto exchange = post(ServerCode::PictureMail, picture_mail_payload(process_filler(), pictures, "Ann<a@example.invalid>"));
    ASSERT_TRUE(exchange.response);
    EXPECT_TRUE(codec_ptr->check_plain_reply(exchange.id, exchange.response->body).ok());
    auto line = last_record();
    ASSERT_EQ(line["pictures"].size(), 2u);
    EXPECT_EQ(line["recipients"], "Ann<a@example.invalid>");
    EXPECT_EQ(line["pictures"][0]["camera_name"], "Hall");
    EXPECT_EQ(line["pictures"][0]["crc_good"], true);
    EXPECT_EQ(line["pictures"][1]["crc_good"], true);
    const auto stored = peer_ref().pictures();
    ASSERT_EQ(stored.size(), 2u);
    const auto first = kov::testing::read_file(stored[0]);
    // The expected bytes are made anew, which relies on vector_picture giving the same bytes for
    // the same arguments.
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.end()), vector_picture(3, 4000));
}

TEST_F(CentralServerRoundTrip, IndexAndPictureTransfersOpenToTheServedFile)
{
    const auto file = vector_picture(9, 3000);
    // One file is served for the three transfers below, so the same bytes are expected for an
    // index and for a picture.
    ASSERT_TRUE(peer_ref().set_scenario("all.file = " + served_file(file)));

    auto first = post(ServerCode::FirstIndex, index_request_payload({ 2026, 11, 0, 1, 0, 0, 0, 0 }));
    ASSERT_TRUE(first.response);
    auto index = codec_ptr->open_transfer_reply(ServerCode::FirstIndex, first.id, first.response->body);
    ASSERT_TRUE(index.ok()) << index.error().message;
    EXPECT_EQ(index->bytes, file);
    // Read before the next post, because last_record shows only the newest line. The 11 is the
    // second member of the start time sent above.
    EXPECT_EQ(last_record()["start_time"][1], 11);

    auto second = post(ServerCode::SecondIndex, index_request_payload({}));
    ASSERT_TRUE(second.response);
    EXPECT_TRUE(codec_ptr->open_transfer_reply(ServerCode::SecondIndex, second.id, second.response->body).ok());

    auto picture = post(ServerCode::Picture, picture_request_payload(4711));
    ASSERT_TRUE(picture.response);
    auto got = codec_ptr->open_transfer_reply(ServerCode::Picture, picture.id, picture.response->body);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->bytes, file);
    EXPECT_EQ(last_record()["picture_index"], 4711);
}

TEST_F(CentralServerRoundTrip, AStatusSetsTheMaskAndARequestSealedBeforeItStillOpens)
{
    // Sealed with the mask of before the status exchange.
    const auto early = body_for(ServerCode::TextMessage, text_message_payload(process_filler(), {}, "", "", "early"));

    auto status = post(ServerCode::Status);
    ASSERT_TRUE(status.response);
    // Applying the reply is what changes the codec's mask. The early body was built before this
    // step and the next one is built after it, so moving either across it would make the test
    // prove nothing.
    ASSERT_TRUE(codec_ptr->apply_status_reply(status.id, status.response->body).ok());

    auto now = post(ServerCode::TextMessage, text_message_payload(process_filler(), {}, "", "", "now"));
    ASSERT_TRUE(now.response);
    EXPECT_EQ(last_record()["payload_mask"], "current");
    EXPECT_EQ(last_record()["text"], "now");

    // Posts the stored bytes as they are instead of building them again. The peer has to fall back
    // to the mask before the current one, and says so in its record.
    auto late = post(early);
    ASSERT_TRUE(late.response);
    EXPECT_EQ(last_record()["payload_good"], true);
    EXPECT_EQ(last_record()["payload_mask"], "previous");
    EXPECT_EQ(last_record()["text"], "early");
}

TEST_F(CentralServerRoundTrip, ScenariosShowOnTheWire)
{
    const auto file = vector_picture(5, 2100);
    const std::string file_line = "all.file = " + served_file(file) + "\n";
    // HttpStatus ends at the status line, NoResponse means nothing readable came back, and Refused
    // means a reply with status 200 that the codec turns down.
    enum class Expect { HttpStatus, Refused, NoResponse, Accepted };
    struct Case {
        const char* scenario;
        ServerCode code;
        Expect expect;
        int status;
    };
    // A changed name matters for an index but not for a picture: 35011 with other.idm is refused,
    // while 35013 with a path as its name still opens. The status 0 in the NoResponse rows is
    // never compared.
    const Case cases[] = {
        { "35005.status = 500", ServerCode::Hello, Expect::HttpStatus, 500 },
        { "35005.reply = wrong-id", ServerCode::Hello, Expect::Refused, 200 },
        { "35005.reply = short", ServerCode::Hello, Expect::Refused, 200 },
        { "35001.reply = id-only", ServerCode::Status, Expect::Refused, 200 },
        { "35001.reply = bad-checksum", ServerCode::Status, Expect::Refused, 200 },
        { "35005.reply = drop", ServerCode::Hello, Expect::NoResponse, 0 },
        { "35005.reply = cut", ServerCode::Hello, Expect::NoResponse, 0 },
        { "35005.stall_ms = 200", ServerCode::Hello, Expect::Accepted, 200 },
        { "35011.name = other.idm", ServerCode::FirstIndex, Expect::Refused, 200 },
        { "35011.size_delta = 1", ServerCode::FirstIndex, Expect::Refused, 200 },
        { "35011.end_delta = 8", ServerCode::FirstIndex, Expect::Refused, 200 },
        { "35011.bad_block = 1", ServerCode::FirstIndex, Expect::Refused, 200 },
        { "35011.reply = bad-checksum", ServerCode::FirstIndex, Expect::Refused, 200 },
        { "35013.name = ../../etc/x", ServerCode::Picture, Expect::Accepted, 200 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Starting with reset keeps one case's setting out of the next, and the file line is sent
        // again with each case because it stands before the case's own line in the same script.
        ASSERT_TRUE(peer_ref().set_scenario("reset\n" + file_line + c.scenario));
        std::vector<uint8_t> payload;
        if (c.code == ServerCode::FirstIndex)
            payload = index_request_payload({});
        if (c.code == ServerCode::Picture)
            payload = picture_request_payload(1);
        auto exchange = post(c.code, payload);
        if (c.expect == Expect::NoResponse) {
            EXPECT_FALSE(exchange.response);
            continue;
        }
        ASSERT_TRUE(exchange.response);
        EXPECT_EQ(exchange.response->status, c.status);
        if (c.expect == Expect::HttpStatus)
            continue;
        const auto& body = exchange.response->body;
        bool accepted = false;
        // Each code has its own check: a plain reply for a hello, the status reply, which also
        // changes the codec's state, and a transfer for the rest. For bad-checksum on 35001 the
        // apply fails, so accepted is false, as Refused wants.
        if (c.code == ServerCode::Hello)
            accepted = codec_ptr->check_plain_reply(exchange.id, body).ok();
        else if (c.code == ServerCode::Status)
            accepted = codec_ptr->apply_status_reply(exchange.id, body).ok();
        else
            accepted = codec_ptr->open_transfer_reply(c.code, exchange.id, body).ok();
        EXPECT_EQ(accepted, c.expect == Expect::Accepted);
    }

    // With refuse_first at 1 only the first hello is turned away: the first post gets 503 and the
    // second 200.
    ASSERT_TRUE(peer_ref().set_scenario("reset\n35005.refuse_first = 1"));
    EXPECT_EQ(post(ServerCode::Hello).response->status, 503);
    EXPECT_EQ(post(ServerCode::Hello).response->status, 200);
}

TEST_F(CentralServerRoundTrip, KeepAliveServesTwoRequestsOnOneConnectionAndADroppedOneCounts)
{
    {
        // Both requests go through this one client. post would not do, since it goes through
        // post_once and keeps no client for a second request.
        HttpPostClient client(peer_ref().port());
        ASSERT_TRUE(client.connected());
        for (int i = 0; i < 2; ++i) {
            const auto body = body_for(ServerCode::Hello);
            ASSERT_TRUE(client.post("/kovraserver.asp", body));
            auto response = client.read_response();
            ASSERT_TRUE(response);
            EXPECT_TRUE(codec_ptr->check_plain_reply(request_id_of(body), response->body).ok());
        }
    }
    EXPECT_EQ(peer_ref().connections(), 1);
    EXPECT_EQ(peer_ref().requests(), 2);

    ASSERT_TRUE(peer_ref().set_scenario("35005.reply = drop"));
    EXPECT_FALSE(post(ServerCode::Hello).response);
    // The dropped request got no response but did open a connection, so the count goes from 1 to
    // 2.
    EXPECT_EQ(peer_ref().connections(), 2);
}

TEST_F(CentralServerRoundTrip, AStalledConnectionBlocksNoOther)
{
    ASSERT_TRUE(peer_ref().set_scenario("35001.stall_ms = 60000"));
    HttpPostClient stalled(peer_ref().port());
    ASSERT_TRUE(stalled.post("/kovraserver.asp", body_for(ServerCode::Status)));
    // Waits until the peer has the stalled request. Without this the hello could be served first,
    // and the test would pass without a stall under way.
    ASSERT_TRUE(kov::testing::eventually([&] { return peer_ref().requests() == 1; }));
    auto other = post(ServerCode::Hello);
    ASSERT_TRUE(other.response);
    EXPECT_EQ(other.response->status, 200);
}

TEST_F(CentralServerRoundTrip, AnAbsoluteFormRequestIsRecordedAsSuch)
{
    HttpPostClient client(peer_ref().port());
    const auto body = body_for(ServerCode::Hello);
    // The request target is the whole URL, the form a client uses towards a proxy, where the other
    // tests send only the path.
    ASSERT_TRUE(client.post("http://" + peer_ref().address(), body));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_TRUE(codec_ptr->check_plain_reply(request_id_of(body), response->body).ok());
    EXPECT_EQ(last_record()["form"], "absolute");
}

TEST_F(CentralServerRoundTrip, HostileRequestsGet400AndThePeerGoesOn)
{
    std::vector<uint8_t> garbage(3 * 1024 * 1024);
    // Fills 3 MiB with bytes that look random but are the same in every run: index 0 gives 0 and
    // index 1 gives 187.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 2654435761u >> 13);
    auto big = kov::testing::post_once(peer_ref().port(), "/kovraserver.asp", garbage);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 400);

    auto hello = body_for(ServerCode::Hello);
    // Keeps the first 100 bytes of a real hello, so the body must be at least that long. The HTTP
    // request around it is complete; only its content is too short.
    auto cut_header = std::vector<uint8_t>(hello.begin(), hello.begin() + 100);
    auto few = kov::testing::post_once(peer_ref().port(), "/kovraserver.asp", cut_header);
    ASSERT_TRUE(few);
    EXPECT_EQ(few->status, 400);

    {
        // A body shorter than its length, then the client goes.
        HttpPostClient liar(peer_ref().port());
        // Five bytes go out where 5000 were announced, and the end of the block closes the client.
        // No reply can be read, so the outcome is looked for in the peer's record below.
        ASSERT_TRUE(liar.send_raw("POST /kovraserver.asp HTTP/1.1\r\nContent-Length: 5000\r\n\r\nshort"));
    }
    {
        HttpPostClient liar(peer_ref().port());
        // The announced length does not fit in 32 bits and no body follows, so the 400 has to come
        // from the header alone.
        ASSERT_TRUE(liar.send_raw("POST /kovraserver.asp HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"));
        auto response = liar.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
    }
    // The peer notices the closed connection in its own time, so the record is polled. All lines
    // are searched, since the malformed one need not be the last.
    ASSERT_TRUE(kov::testing::eventually([&] {
        for (const auto& line : peer_ref().record())
            if (line.value("malformed", "") == "the body ended early")
                return true;
        return false;
    }));

    // An ordinary hello at the end shows that none of the requests above stopped the peer or
    // spoiled its replies.
    auto after = post(ServerCode::Hello);
    ASSERT_TRUE(after.response);
    EXPECT_EQ(after.response->status, 200);
    EXPECT_TRUE(codec_ptr->check_plain_reply(after.id, after.response->body).ok());
}
