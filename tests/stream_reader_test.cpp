// The web server benchmark's stream reader against the camera stand-in: it
// must count every part a stream carries and see a picture sent twice in a
// row, however the stream is written, so that a wrong figure is never
// blamed on a server.
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/stream_reader.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace kov::testing;

namespace {

constexpr size_t kClients = 3;
constexpr size_t kSlowClients = 1;
// Slow enough to take the throttled path many times, fast enough to end soon.
constexpr size_t kSlowRate = 400 * 1024;

StreamRequest request_to(const CameraStandIn& camera, std::string authorization = "")
{
    return { CameraStandIn::host(), camera.port(), "/video.cgi", std::move(authorization) };
}

// Every client's counts once every answer is over: a stream of a set number
// of pictures is closed by the stand-in, any other answer keeps the
// connection; empty on a hang.
std::vector<StreamClientCounts> counts_at_the_end(const StreamReader& reader)
{
    std::vector<StreamClientCounts> counts;
    bool over = eventually([&] {
        counts = reader.counts();
        return std::all_of(counts.begin(), counts.end(),
            [](const auto& client) { return client.ended || (client.status != 0 && client.status != 200); });
    });
    return over ? counts : std::vector<StreamClientCounts>();
}

std::vector<uint8_t> picture(const char* name) { return read_camera_picture(name); }

// How the stand-in writes its stream: with lengths, in one piece, the
// boundary bare; in small pieces without lengths, the boundary quoted; in
// chunks.
enum class Writing { Plain, InPieces, Chunked };

TEST(StreamReaderTest, CountsEveryPartAndSeesAPictureSentTwiceInARow)
{
    const auto a = picture("baseline_640x480.jpg");
    const auto b = picture("second_640x480.jpg");
    const auto c = picture("still_640x480.jpg");
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> pictures; // in turn
        size_t parts;
        uint64_t repeats;
        Writing writing;
    };
    const Case cases[] = {
        { "distinct pictures", { a, b, c }, 9, 0, Writing::Plain },
        { "one picture sent twice in a row", { a, b, b, c }, 8, 2, Writing::Plain },
        { "the same picture throughout", { a }, 5, 4, Writing::Plain },
        { "one picture twice, the stream in small pieces", { a, b, b, c }, 8, 2, Writing::InPieces },
        { "one picture twice, the stream chunked", { a, b, b, c }, 8, 2, Writing::Chunked },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CameraStandInOptions options;
        options.answer = CameraStandInOptions::Answer::Stream;
        options.pictures = test.pictures;
        options.stream_pictures = test.parts;
        if (test.writing == Writing::InPieces) {
            // Without lengths the boundary alone ends a part; pieces of one
            // byte cut the boundary and the picture's end marker apart.
            options.content_length = false;
            options.quote_boundary = true;
            options.lower_case_headers = true;
            options.piece_sizes = { 1, 5, 777 };
        }
        if (test.writing == Writing::Chunked) {
            // Chunks end inside pictures and boundaries; lengths in the
            // parts or not, only the joined chunks hold the pictures.
            options.chunked = true;
            options.content_length = false;
            options.piece_sizes = { 3, 1500 };
        }
        CameraStandIn camera(options);
        StreamReader reader(request_to(camera), kClients, kSlowClients, kSlowRate);
        auto counts = counts_at_the_end(reader);
        ASSERT_EQ(counts.size(), kClients + kSlowClients) << "the streams did not end";
        for (const auto& client : counts) {
            EXPECT_EQ(client.error, "");
            EXPECT_EQ(client.status, 200);
            EXPECT_EQ(client.pictures, test.parts);
            EXPECT_EQ(client.repeats, test.repeats);
            EXPECT_EQ(client.broken, 0u);
        }
    }
}

TEST(StreamReaderTest, ReportsTheStatusOfAnAnswerWithoutPictures)
{
    const std::string login = "bench:bench";
    const std::string authorization = "Basic " + CameraStandIn::base64(login);
    struct Case {
        const char* name;
        std::optional<std::string> login;
        int status;
        std::string authorization;
        int expected_status;
        uint64_t pictures;
    };
    const Case cases[] = {
        { "the log-in given", login, 200, authorization, 200, 4 },
        { "no log-in given", login, 200, "", 401, 0 },
        { "a wrong log-in", login, 200, "Basic " + CameraStandIn::base64("bench:wrong"), 401, 0 },
        { "no picture there", std::nullopt, 404, "", 404, 0 },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CameraStandInOptions options;
        options.answer = CameraStandInOptions::Answer::Stream;
        options.pictures = { picture("baseline_640x480.jpg"), picture("second_640x480.jpg") };
        options.stream_pictures = 4;
        options.login = test.login;
        options.status = test.status;
        CameraStandIn camera(options);
        StreamReader reader(request_to(camera, test.authorization), 1);
        auto counts = counts_at_the_end(reader);
        ASSERT_EQ(counts.size(), 1u) << "the answer did not end";
        EXPECT_EQ(counts[0].status, test.expected_status);
        EXPECT_EQ(counts[0].pictures, test.pictures);
        EXPECT_EQ(counts[0].broken, 0u);
    }
}

TEST(StreamReaderTest, AConnectionThatCannotBeMadeEndsWithItsError)
{
    RefusingPort refusing;
    StreamReader reader({ "127.0.0.1", refusing.port(), "/video.cgi", "" }, 2);
    auto counts = reader.counts();
    ASSERT_EQ(counts.size(), 2u);
    for (const auto& client : counts) {
        EXPECT_TRUE(client.ended);
        EXPECT_NE(client.error.find("connect"), std::string::npos) << client.error;
    }
}

} // namespace
