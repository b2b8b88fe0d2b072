// The live pictures and the multipart stream in process, on the fake clock:
// frames published into the cameras' buffers as the camera module does,
// requests from curl and raw sockets, and the waits for frames parked while
// the loop serves everyone else.
#include "camera/information_block_opener.h"
#include "camera/live_frame_buffers.h"
#include "camera/tests/live_frame_stamp.h"
#include "foundation/camera_settings.h"
#include "foundation/info_settings.h"
#include "foundation/object_names.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/jpeg_codec.h"
#include "platform/named_event.h"
#include "platform/shared_mapping.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/info_block_segment.h"
#include "web/address_answerer.h"
#include "web/live_answers.h"
#include "web/tests/info_block_in_picture.h"
#include "web/live_pictures.h"
#include "web/session_authorizer.h"
#include "web/tests/web_server_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <filesystem>
#include <future>
#include <map>
#include <random>

namespace kov::web::testing {
namespace {

using kov::testing::count_of;
using kov::testing::eventually;
using kov::testing::HttpResponse;
using kov::testing::RawHttpClient;
using kov::testing::curl_get;
using kov::testing::parse_http_response;
using kov::testing::raw_exchange;
using namespace std::chrono_literals;

// The separator and the following part's head together mark the end of a part. Searching for the
// pair cuts a picture only where another part has really begun.
const std::string kPartDelimiter = std::string(kStreamPartSeparator) + kStreamPartHead;

// A failed decode is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The black frame then keeps the test running with a usable size instead of reading an
// empty result.
platform::Frame picture_frame(const std::string& name)
{
    auto picture = platform::decode_jpeg(kov::testing::read_camera_picture(name));
    EXPECT_TRUE(picture.ok()) << name;
    return picture.ok() ? std::move(picture->frame) : platform::Frame::black(640, 480);
}

// Gives a view, not a copy: the text must outlive every use of the span. A temporary is fine only
// within the same full expression.
std::span<const uint8_t> bytes_of(const std::string& text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// Text that does not decode gives nullopt, which compares unequal to any number, so an expectation
// on the stamp fails cleanly instead of crashing on a broken picture.
std::optional<uint32_t> picture_stamp(const std::string& jpeg)
{
    auto picture = platform::decode_jpeg(bytes_of(jpeg));
    if (!picture.ok())
        return std::nullopt;
    return kov::testing::read_stamp(picture->frame);
}

std::string file_text(const std::string& path)
{
    return kov::testing::read_file(path);
}

// Returns a complete header line with its own line end, so it can be put in front of further
// headers. raw_fetch adds the blank line that closes them.
std::string live_credentials(const std::string& name, const std::string& password)
{
    return "Authorization: Basic " + kov::testing::base64_text(name + ":" + password) + "\r\n";
}

// The usual order in these tests is: send a request from another thread, wait until the server has
// parked it, then publish a frame or advance the fake clock, and only then take the reply.
// Publishing or advancing before the request is parked would race with its arrival. The state of
// live() is read through on_loop, never directly from the test's thread.
class LivePictureTest : public WebServerTest {
protected:
    bool fake_clock() const override { return true; }
    // Addresses are answered by the module's own answerer. No authorizer is set here;
    // LiveSessionTest adds one on top of this.
    void prepare_module(HttpServiceModule& module) override { module.set_answerer(&module.address_answerer()); }

    LivePictures& live() { return module().live_pictures(); }
    size_t waiting(int camera)
    {
        return on_loop([&] { return live().WaitingWants(camera); });
    }
    bool prepared(int camera)
    {
        return on_loop([&] { return live().IsPrepared(camera); });
    }
    uint64_t newest(int camera)
    {
        return on_loop([&] { return live().NewestFrame(camera); });
    }
    // Waits for exactly this count, not at least this count. It must come before publish() or
    // advance(): a request that arrives after the clock has moved starts its wait at the later
    // time and would not run out when the test expects it. A failure here ends only this function,
    // not the calling test.
    void wait_for_waiting(int camera, size_t count)
    {
        ASSERT_TRUE(eventually([&] { return waiting(camera) == count; })) << "camera " << camera << " has "
                                                                          << waiting(camera) << " parked";
    }
    // Publishes the picture stamped with `number` and waits until the server has taken it.
    void publish(int camera, uint32_t number, const platform::Frame& source,
        std::optional<std::string_view> comment = std::nullopt)
    {
        // The first publish for a camera leaves an empty pointer in the map, which is filled here.
        // The publisher then lives as long as the test, so later frames go through the same one.
        auto& publisher = m_publishers[camera];
        if (!publisher)
            publisher = std::make_unique<LiveFramePublisher>(camera);
        // Stamps a copy, because the source is used again: m_scene has to stay free of stamps for
        // the next publish and for comparisons.
        platform::Frame frame = source;
        kov::testing::stamp_frame(frame, number);
        // Has to be read before publishing. Read afterwards, it could already be the new frame's
        // number, and the wait below would then see no change and time out.
        uint64_t before = newest(camera);
        ASSERT_TRUE(publisher->PublishFrame(frame, comment).ok());
        ASSERT_TRUE(eventually([&] { return newest(camera) != before; }));
    }
    void publish(int camera, uint32_t number) { publish(camera, number, m_scene); }

    // Runs the request on its own thread, so the test can publish or advance while the reply is
    // outstanding. The port is read first and everything is captured by value, so the thread does
    // not touch the fixture. The future of an async launch blocks in its destructor until the
    // request has ended, so a reply that is still parked holds up the end of the test.
    std::future<HttpResponse> fetch(const std::string& from, const std::string& address, std::vector<std::string> more = {})
    {
        uint16_t at = port();
        return std::async(std::launch::async, [=] { return curl_get(from, at, address, more); });
    }
    // Like fetch, but with the exact header text. Each header must bring its own line end; the
    // last line end written here makes the blank line that closes the request, also when there are
    // no headers.
    std::future<HttpResponse> raw_fetch(const std::string& from, const std::string& address, const std::string& headers)
    {
        uint16_t at = port();
        return std::async(std::launch::async, [=] {
            return parse_http_response(raw_exchange(from, at, "GET " + address + " HTTP/1.1\r\n" + headers + "\r\n"));
        });
    }
    // Looks without waiting. A false result says only that no reply has come so far, so it is used
    // after the parked count or a clock step has settled where the request stands.
    static bool ready(std::future<HttpResponse>& reply) { return reply.wait_for(0s) == std::future_status::ready; }
    std::string placeholder() { return file_text(machine().install_root() + "/Data/camerastart.jpg"); }

    platform::Frame m_scene = picture_frame("baseline_640x480.jpg");
    std::map<int, std::unique_ptr<LiveFramePublisher>> m_publishers;
};

// Follows one frame from the buffer to the JPEG a client gets. The stamp proves which frame it is
// and that it is not upside down, and the pixel comparison proves the rest of the picture.
TEST_F(LivePictureTest, APictureIsTheFrameUprightWithItsColoursAndEachFrameIsEncodedOnce)
{
    auto reply = fetch("127.0.2.1", "/Cam0/live.jpg");
    wait_for_waiting(0, 1);
    publish(0, 42);
    auto first = reply.get();
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("content-type"), "image/jpeg");
    EXPECT_EQ(first.header("content-length"), std::to_string(first.body.size()));
    // There is no session in this fixture, so no cache header is written. With a session,
    // AParkedRequestKeepsItsExpiredSession sees "no-cache" in the same place.
    EXPECT_EQ(first.header("cache-control"), "");
    auto picture = platform::decode_jpeg(bytes_of(first.body));
    ASSERT_TRUE(picture.ok());
    ASSERT_EQ(picture->frame.width, 640);
    ASSERT_EQ(picture->frame.height, 480);
    EXPECT_EQ(kov::testing::read_stamp(picture->frame), 42u) << "the stamp at the top, colours in order";
    // Close to the source everywhere (quality 55).
    platform::Frame source = m_scene;
    // The source gets the same stamp, or the stamped area would count as a difference.
    kov::testing::stamp_frame(source, 42);
    uint64_t difference = 0;
    for (size_t i = 0; i < source.pixels.size(); ++i)
        difference += std::abs(int(source.pixels[i]) - int(picture->frame.pixels[i]));
    // This is the mean difference per byte, on a scale of 0 to 255. It leaves room for the losses
    // of JPEG but not for swapped colours or a shifted picture.
    EXPECT_LT(double(difference) / double(source.pixels.size()), 8.0);

    // The frame is fresh: a second request is answered at once with the same picture.
    auto second = curl_get("127.0.2.2", port(), "/Cam0/live.jpg");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, first.body);
    // Two answers but one encoding: the second request was given the stored JPEG, not a new one
    // that happens to be equal.
    EXPECT_EQ(on_loop([&] { return live().jpeg_encodings(); }), 1u);
}

// Camera 1 has no frame, so its request stays parked while the same server answers a plain file
// and another camera's picture.
TEST_F(LivePictureTest, AParkedRequestHoldsUpNoOtherClient)
{
    std::filesystem::create_directories(module().WebRoot());
    {
        // The temporary stream is destroyed at the end of the statement, which writes and closes
        // the file before the page is requested.
        std::ofstream(module().WebRoot() + "/page.html") << "<html>a page</html>";
    }
    auto parked = fetch("127.0.2.3", "/Cam1/live.jpg");
    wait_for_waiting(1, 1);

    auto page = curl_get("127.0.2.4", port(), "/page.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>a page</html>");
    auto other = fetch("127.0.2.5", "/Cam0/live.jpg");
    wait_for_waiting(0, 1);
    publish(0, 7);
    auto other_reply = other.get();
    EXPECT_EQ(other_reply.status, 200);
    EXPECT_EQ(picture_stamp(other_reply.body), 7u);
    // Camera 0's frame must not wake a request that waits for camera 1.
    EXPECT_FALSE(ready(parked));

    publish(1, 8);
    auto parked_reply = parked.get();
    EXPECT_EQ(parked_reply.status, 200);
    EXPECT_EQ(picture_stamp(parked_reply.body), 8u);
}

// Checks the long wait to the millisecond: nothing after 14999 ms, the answer at 15000 ms. What is
// answered depends on whether the camera ever had a picture.
TEST_F(LivePictureTest, AWaitRunsOutToTheCachedPictureOrThePlaceholder)
{
    // Camera 0 delivers one frame, then stops.
    auto first = fetch("127.0.2.6", "/Cam0/live.jpg");
    wait_for_waiting(0, 1);
    publish(0, 1);
    auto delivered = first.get();
    ASSERT_EQ(delivered.status, 200);
    // One millisecond past the 2 s for which a frame counts as fresh. Without this step the
    // request for camera 0 would be answered at once and never be parked.
    advance(2001ms);

    struct Case {
        const char* address;
        int camera;
        std::string expected;
    };
    const Case cases[] = {
        { "/Cam0/live.jpg", 0, delivered.body }, // stopped delivering: its cached picture
        { "/Cam2/live.jpg", 2, placeholder() },  // never had a frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto reply = fetch("127.0.2.7", c.address);
        wait_for_waiting(c.camera, 1);
        advance(14999ms);
        // Still parked at 14999 ms. Both checks are needed: the count shows that the server holds
        // the request, the future that the client has no reply.
        EXPECT_EQ(waiting(c.camera), 1u);
        EXPECT_FALSE(ready(reply));
        advance(1ms);
        auto answer = reply.get();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.expected);
    }

    // A stream's first part waits the same way.
    RawHttpClient stream("127.0.2.8", port());
    ASSERT_TRUE(stream.send("GET /Cam2/video.cgi HTTP/1.1\r\n\r\n"));
    wait_for_waiting(2, 1);
    advance(15000ms);
    std::string received;
    // The bytes may come in several pieces, so they are collected over the rounds until the stream
    // head, one part head and the whole placeholder are there. A stream has no end to wait for,
    // which is why the length is worked out beforehand.
    ASSERT_TRUE(eventually([&] {
        received += stream.read_some(1 << 20, 50ms);
        return received.size() >= std::strlen(kStreamHead) + std::strlen(kStreamPartHead) + placeholder().size();
    }));
    EXPECT_EQ(received.substr(0, std::strlen(kStreamHead)), kStreamHead);
    EXPECT_EQ(received.substr(std::strlen(kStreamHead) + std::strlen(kStreamPartHead), placeholder().size()), placeholder());
}

// Setting the event wakes the parked request although no picture was written. The clock is never
// moved here, so the placeholder comes from the wake-up and not from a wait that ran out.
TEST_F(LivePictureTest, AnEventWithoutAFrameGivesThePlaceholder)
{
    // The server made the buffer itself (zero-filled) and nobody wrote a frame.
    auto reply = fetch("127.0.2.9", "/Cam3/live.jpg");
    wait_for_waiting(3, 1);
    // OpenExisting needs the event to be there already. The test has made none, so the request
    // must be parked first, by which time the server has made it.
    auto event = platform::NamedEvent::open(live_window_event_name(3), platform::OpenMode::OpenExisting);
    ASSERT_TRUE(event.ok());
    ASSERT_TRUE(event->set().ok());
    auto answer = reply.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, placeholder());
}

// A new frame whose JPEG does not fit must neither fail the request nor cut the picture short: the
// client gets the last one that fitted.
TEST_F(LivePictureTest, APictureTooLargeForTheBufferGivesTheCachedOne)
{
    auto first = fetch("127.0.2.10", "/Cam0/live.jpg");
    wait_for_waiting(0, 1);
    publish(0, 1);
    auto cached = first.get();
    ASSERT_EQ(cached.status, 200);

    platform::Frame noise = platform::Frame::black(800, 600);
    // Random bytes hardly compress, which makes the JPEG large. The fixed seed gives the same
    // noise in every run.
    std::mt19937 random(7);
    for (auto& byte : noise.pixels)
        byte = uint8_t(random());
    // Encodes the noise here as well, to prove the condition the test rests on: should the buffer
    // grow or the quality drop, the size check fails instead of the test passing for the wrong
    // reason.
    auto encoded = platform::encode_jpeg(noise, kLiveJpegQuality);
    ASSERT_TRUE(encoded.ok());
    ASSERT_GT(encoded->size(), kPictureBufferSize);
    publish(0, 2, noise);
    // The frame is fresh, so the request is not parked and can be made directly. A direct curl_get
    // suits only such cases: the thread it blocks is the one that would have to publish or
    // advance.
    auto answer = curl_get("127.0.2.10", port(), "/Cam0/live.jpg");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, cached.body);
}

// A camera that cannot be opened is refused at once with an empty body, both as picture and as
// stream. It is not parked like a camera that merely has no frame yet.
TEST_F(LivePictureTest, ACameraWhoseBufferCannotBeOpenedIsUnavailable)
{
    // Someone else made camera 5's buffer too small for a frame.
    auto small = platform::SharedMapping::open(camera_frame_buffer_name(5), platform::OpenMode::OpenOrCreate, 4096,
        platform::Access::ReadWrite);
    ASSERT_TRUE(small.ok());
    for (const char* address : { "/Cam5/live.jpg", "/Cam5/video.cgi" }) {
        auto answer = curl_get("127.0.2.11", port(), address);
        EXPECT_EQ(answer.status, 503) << address;
        EXPECT_EQ(answer.body, "") << address;
    }
}

// Reads from a stream client until `parts` pictures have come whole (a part
// ends at the next part's delimiter, or the last at its end marker: the
// entropy-coded data of a JPEG never holds FF D9).
std::vector<std::string> read_parts(RawHttpClient& client, std::string& received, size_t parts)
{
    std::vector<std::string> pictures;
    // The caller keeps the received text between calls, so the parts are counted from the start of
    // the stream: after one part has been read, asking for 2 waits for one more. Each round splits
    // the whole text anew, hence the clear. If time runs out, the parts found so far are returned,
    // so callers check the size.
    eventually([&] {
        received += client.read_some(1 << 20, 20ms);
        pictures.clear();
        size_t at = received.find(kStreamPartHead);
        while (at != std::string::npos) {
            size_t start = at + std::strlen(kStreamPartHead);
            size_t next = received.find(kPartDelimiter, start);
            // Without a following delimiter the part may still be arriving. The length check keeps
            // the comparison of the last two bytes inside the picture, so they cannot be taken
            // from the part's head.
            if (next == std::string::npos) {
                // The last part so far: whole once it ends with the end marker.
                if (received.size() >= start + 2 && received.compare(received.size() - 2, 2, "\xff\xd9") == 0)
                    pictures.push_back(received.substr(start));
                break;
            }
            pictures.push_back(received.substr(start, next - start));
            // Steps over the separator only, so that the position is again at the start of a part
            // head, as at the top of the loop. With a delimiter found at 500 and a separator of 10
            // bytes, the next head is at 510.
            at = next + std::strlen(kStreamPartSeparator);
        }
        return pictures.size() >= parts;
    });
    return pictures;
}

// Each frame is published only when the client is parked again. Otherwise a newer frame could
// overtake one that was not sent yet, and the stamps would not run from 1 to 4 without a gap.
TEST_F(LivePictureTest, AStreamSendsANewFramePerPartAtTheBoundary)
{
    RawHttpClient client("127.0.3.1", port());
    ASSERT_TRUE(client.send("GET /Cam0/video.cgi HTTP/1.1\r\nHost: x\r\n\r\n"));
    wait_for_waiting(0, 1); // the first part waits for the first frame
    std::string received;
    for (uint32_t number = 1; number <= 4; ++number) {
        publish(0, number);
        wait_for_waiting(0, 1); // the next part waits for the next frame
    }
    // One more frame than is checked: its delimiter closes the fourth part, whose end is then
    // certain.
    publish(0, 5);
    auto pictures = read_parts(client, received, 4);
    ASSERT_GE(pictures.size(), 4u);
    // The first part's head follows the stream head directly, with no separator in front of it.
    EXPECT_EQ(received.substr(0, std::strlen(kStreamHead) + std::strlen(kStreamPartHead)),
        std::string(kStreamHead) + kStreamPartHead);
    for (uint32_t number = 1; number <= 4; ++number)
        EXPECT_EQ(picture_stamp(pictures[number - 1]), number);
}

// All clients must be parked before every frame, so that each of them gets each frame. Only then
// does the number of encodings say something about sharing.
TEST_F(LivePictureTest, TwentyStreamClientsShareOneEncodingPerFrame)
{
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>("127.0.4." + std::to_string(i + 1), port()));
        ASSERT_TRUE(clients.back()->send("GET /Cam0/video.cgi HTTP/1.1\r\n\r\n"));
    }
    wait_for_waiting(0, kClients);
    constexpr uint32_t kFrames = 4;
    for (uint32_t number = 1; number <= kFrames; ++number) {
        publish(0, number);
        wait_for_waiting(0, kClients);
    }
    publish(0, kFrames + 1);
    for (auto& client : clients) {
        std::string received;
        auto pictures = read_parts(*client, received, kFrames);
        ASSERT_GE(pictures.size(), kFrames);
        for (uint32_t number = 1; number <= kFrames; ++number)
            EXPECT_EQ(picture_stamp(pictures[number - 1]), number);
    }
    // Five frames were published, so five encodings, where encoding per client would make up to
    // 100.
    EXPECT_EQ(on_loop([&] { return live().jpeg_encodings(); }), kFrames + 1);
}

// The stalled client sends its request and is never read from. Its connection is closed only after
// a minute on the fake clock, and the other stream must run on before and after that.
TEST_F(LivePictureTest, AStalledStreamClientIsClosedWhileTheOthersGoOn)
{
    RawHttpClient stalled("127.0.3.2", port(), 4096);
    RawHttpClient reading("127.0.3.3", port());
    ASSERT_TRUE(stalled.send("GET /Cam0/video.cgi HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(reading.send("GET /Cam0/video.cgi HTTP/1.1\r\n\r\n"));
    wait_for_waiting(0, 2);
    // Large pictures fill the stalled client's socket soon; the reading
    // client gets every one of them meanwhile.
    platform::Frame busy = picture_frame("baseline_800x600.jpg");
    std::string received;
    uint32_t number = 1;
    bool stalled_part = false;
    // How many frames it takes depends on the socket buffers, so the loop runs until the stall
    // shows, with 300 as the limit. The counter is raised once more before the condition ends the
    // loop: if frame 12 stalls the client, the number is 13 afterwards, a stamp not used yet.
    for (; number <= 300 && !stalled_part; ++number) {
        publish(0, number, busy);
        auto parts = read_parts(reading, received, number);
        // The received text holds the stream from its beginning, so the number of parts must equal
        // the number of frames: none is missing and none came twice.
        ASSERT_EQ(parts.size(), number);
        ASSERT_EQ(picture_stamp(parts.back()), number) << "every frame reaches the reading client";
        // Both wait for the next frame, unless the stalled one is stuck in its part.
        stalled_part = !eventually([&] { return waiting(0) == 2; }, 2s);
    }
    ASSERT_TRUE(stalled_part) << "the stalled client never stalled";
    // Being stuck does not cost the client its connection yet; that takes the time that passes
    // next.
    EXPECT_EQ(connections(), 2u);
    advance(60000ms);
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));
    publish(0, number, busy);
    // The long clock step also runs out the reading client's wait, which can give it the old frame
    // again. So the number of parts says nothing here, and the newest part is looked at until it
    // carries the new stamp.
    ASSERT_TRUE(eventually([&] {
        auto parts = read_parts(reading, received, 1);
        return !parts.empty() && picture_stamp(parts.back()) == number;
    }));
}

// The watching installation must see a camera that stopped as stopped: a
// wait that runs out gives it no older picture and no placeholder, where a
// browser gets the last picture again.
TEST_F(LivePictureTest, TheWatchingInstallationIsNeverGivenAnOldPictureOrThePlaceholder)
{
    // The watcher is told apart by its User-Agent alone here, without a login.
    const std::string watcher = "User-Agent: KOVRA ALARM\r\n";
    // Camera 0 delivers one frame, then stops; camera 2 never delivers.
    auto first = raw_fetch("127.0.7.1", "/Cam0/live.jpg", watcher);
    wait_for_waiting(0, 1);
    publish(0, 1);
    ASSERT_EQ(first.get().status, 200);
    // Makes camera 0's frame too old to be given at once; otherwise its requests would not be
    // parked.
    advance(2001ms);
    for (const char* address : { "/Cam0/live.jpg", "/Cam2/live.jpg", "/Cam0/video.cgi", "/Cam2/video.cgi" }) {
        SCOPED_TRACE(address);
        // The camera's digit is the fifth character: "/Cam2/live.jpg" gives '2' - '0' = 2. This
        // works for one-digit cameras only.
        const int camera = address[4] - '0';
        auto reply = raw_fetch("127.0.7.2", address, watcher);
        wait_for_waiting(camera, 1);
        advance(15000ms);
        auto answer = reply.get();
        EXPECT_EQ(answer.status, 503);
        EXPECT_TRUE(answer.body.empty()) << answer.body.size() << " bytes";
    }

    // Running streams: once no new frame came in time, the browser's gets
    // the last frame again, the watcher's ends after the parts it had.
    RawHttpClient browser("127.0.7.3", port());
    RawHttpClient watching("127.0.7.4", port());
    ASSERT_TRUE(browser.send("GET /Cam0/video.cgi HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(watching.send("GET /Cam0/video.cgi HTTP/1.1\r\n" + watcher + "\r\n"));
    // Camera 0's only frame is by now over a minute old on the fake clock, so neither stream
    // starts with it and both wait for frame 2.
    wait_for_waiting(0, 2);
    publish(0, 2);
    std::string browser_received;
    std::string watcher_received;
    ASSERT_EQ(read_parts(browser, browser_received, 1).size(), 1u);
    ASSERT_EQ(read_parts(watching, watcher_received, 1).size(), 1u);
    // Both must be waiting for their second part before the clock moves, so that the same step
    // runs out both waits.
    wait_for_waiting(0, 2);
    advance(15000ms);
    auto again = read_parts(browser, browser_received, 2);
    ASSERT_EQ(again.size(), 2u);
    // The browser's second part carries the stamp of the first: the frame was repeated, not
    // replaced by the placeholder.
    EXPECT_EQ(picture_stamp(again[1]), 2u);
    EXPECT_TRUE(watching.ended_by_server());
    // Takes what was still on its way before counting. A single part head shows that no second
    // part was even begun.
    watcher_received += watching.read_all(0ms);
    EXPECT_EQ(count_of(watcher_received, kStreamPartHead), 1u);
}

TEST_F(LivePictureTest, LivePhonePicturesAreServedInMemory)
{
    // The phone pictures of a live frame.
    auto gif = fetch("127.0.2.12", "/Cam0/live.gif");
    wait_for_waiting(0, 1);
    publish(0, 1);
    auto gif_answer = gif.get();
    EXPECT_EQ(gif_answer.status, 200);
    EXPECT_EQ(gif_answer.header("content-type"), "image/gif");
    EXPECT_EQ(gif_answer.body.substr(0, 6), "GIF89a");
    // The frame the GIF was made from is still fresh, so the other format is answered without
    // parking.
    auto wbmp = curl_get("127.0.2.12", port(), "/Cam0/live.wbmp");
    EXPECT_EQ(wbmp.status, 200);
    // The text begins with a zero byte, so its length has to be given; without it the string would
    // be empty. After the two zero bytes come the width and the height: 0x58 is 88 and 0x48 is 72.
    EXPECT_EQ(wbmp.body.substr(0, 4), std::string("\x00\x00\x58\x48", 4)) << "88 x 72";
}

// Phone pictures follow the same steps as the JPEG, but their wait runs out after 1200 ms instead
// of 15000 ms.
TEST_F(LivePictureTest, PhonePicturesFollowTheFreshnessRuleWithTheShortWait)
{
    struct Case {
        const char* name;
        const char* placeholder;
    };
    const Case cases[] = { { "live.gif", "camerastart.gif" }, { "live.wbmp", "camerastart.wbmp" } };
    // Each format gets its own camera, 0 for the GIF and 1 for the WBMP, because the first steps
    // need a camera that never had a frame.
    int camera = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = "/Cam" + std::to_string(camera) + "/" + c.name;
        // No frame ever: the placeholder after 1.2 s, made once beside camerastart.jpg.
        const std::string made = machine().install_root() + "/Data/" + c.placeholder;
        ino_t made_inode = 0;
        // The first round makes the placeholder file, the second must find it. An unchanged inode
        // shows that no new file was put in its place; in the first round the inode is only noted,
        // so that check says something only in the second.
        for (int round = 0; round < 2; ++round) {
            auto reply = fetch("127.0.6.1", address);
            wait_for_waiting(camera, 1);
            advance(1199ms);
            EXPECT_FALSE(ready(reply));
            advance(1ms);
            auto answer = reply.get();
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, file_text(made));
            struct stat status {};
            ASSERT_EQ(::stat(made.c_str(), &status), 0);
            if (round == 0)
                made_inode = status.st_ino;
            EXPECT_EQ(status.st_ino, made_inode) << "never made again";
        }
        // A frame comes: a parked request gets its picture.
        auto first = fetch("127.0.6.2", address);
        wait_for_waiting(camera, 1);
        publish(camera, 1);
        auto fresh = first.get();
        EXPECT_EQ(fresh.status, 200);
        // Shows that the parked request got a picture made from the frame and not the placeholder,
        // which would also come with status 200.
        EXPECT_NE(fresh.body, file_text(made));
        // Fresh: at once, the same picture.
        EXPECT_EQ(curl_get("127.0.6.3", port(), address).body, fresh.body);
        // Older than 2 s: parked; without a new frame the current frame's picture after 1.2 s.
        advance(2001ms);
        auto stale = fetch("127.0.6.4", address);
        wait_for_waiting(camera, 1);
        advance(1200ms);
        EXPECT_EQ(stale.get().body, fresh.body);
        // ... and with one, the new frame's picture.
        auto next = fetch("127.0.6.5", address);
        wait_for_waiting(camera, 1);
        // Uses another scene and not just another stamp, so that the small pictures differ by more
        // than the stamp.
        publish(camera, 2, picture_frame("colour_still_640x480.jpg"));
        auto next_answer = next.get();
        EXPECT_EQ(next_answer.status, 200);
        EXPECT_NE(next_answer.body, fresh.body);
        ++camera;
    }
}

// Three stored pictures, three cases: 1 has no phone copies yet, 2 has a GIF that must be kept,
// and 3 cannot be decoded.
TEST_F(LivePictureTest, StoredPicturesGetTheirPhoneCopiesOnceAndNeverReplaceAFile)
{
    const std::string folder = module().WebRoot() + "/Cam0/JPG";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(kov::testing::camera_picture_path("baseline_640x480.jpg"), folder + "/00000001.jpg");
    std::filesystem::copy_file(kov::testing::camera_picture_path("baseline_640x480.jpg"), folder + "/00000002.jpg");
    std::ofstream(folder + "/00000002.gif") << "mine";
    std::ofstream(folder + "/00000003.jpg") << "not a picture";

    auto gif = curl_get("127.0.6.6", port(), "/Cam0/JPG/00000001.gif");
    ASSERT_EQ(gif.status, 200);
    EXPECT_EQ(gif.header("content-type"), "image/gif");
    ASSERT_GE(gif.body.size(), 10u);
    EXPECT_EQ(gif.body.substr(0, 6), "GIF89a");
    // A GIF holds its width and height after the six-byte signature, low byte first: 5E 00 is 94
    // and 48 00 is 72.
    EXPECT_EQ(gif.body.substr(6, 4), std::string("\x5e\x00\x48\x00", 4)) << "94 x 72";
    struct stat before {};
    // The copy lies beside the JPEG under the same name. Its inode is compared after a second
    // request, to show that the file was used again and not made anew.
    ASSERT_EQ(::stat((folder + "/00000001.gif").c_str(), &before), 0);
    auto again = curl_get("127.0.6.6", port(), "/Cam0/JPG/00000001.gif");
    EXPECT_EQ(again.body, gif.body);
    struct stat after {};
    ASSERT_EQ(::stat((folder + "/00000001.gif").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    auto wbmp = curl_get("127.0.6.6", port(), "/Cam0/JPG/00000001.wbmp");
    EXPECT_EQ(wbmp.status, 200);
    EXPECT_EQ(wbmp.body.substr(0, 4), std::string("\x00\x00\x58\x48", 4)) << "88 x 72";

    // The file holds text and no GIF at all, yet it is served as it is: an existing file is
    // neither checked nor replaced.
    EXPECT_EQ(curl_get("127.0.6.6", port(), "/Cam0/JPG/00000002.gif").body, "mine");
    EXPECT_EQ(curl_get("127.0.6.6", port(), "/Cam0/JPG/00000003.gif").status, 404);
    std::vector<std::string> left;
    // Looks for what a failed conversion could leave behind: a copy of picture 3, or a file whose
    // name begins with a dot. Only the JPEG itself may be found.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("00000003", 0) == 0 || name[0] == '.')
            left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string> { "00000003.jpg" });
}

// Sessions and the watching installation.
class LiveSessionTest : public LivePictureTest {
protected:
    // Saves the user whose name and password m_login carries; the two must be changed together.
    void prepare_settings(HttpServerSettings&) override
    {
        ServerUserSettings user;
        user.SetName("watcher");
        user.SetPassword("pw");
        user.SetEnabled(true);
        user.Save(0);
    }
    // This override replaces the base's, so the base is called first to set the answerer. The
    // authorizer then gives the requests their sessions.
    void prepare_module(HttpServiceModule& module) override
    {
        LivePictureTest::prepare_module(module);
        module.set_authorizer(&module.session_authorizer());
    }
    // Saves alarm information that is sent and holds only the alarm phone,
    // and tells the server, as the information's editor does.
    static void send_alarm_phone(const char* phone)
    {
        InfoSettings info = default_info_settings();
        info.SendEnabled = 1;
        // Cuts a phone number that is too long to the field's size and always ends it with a zero
        // byte.
        std::snprintf(info.AlarmPhone, sizeof info.AlarmPhone, "%s", phone);
        SettingsStore store;
        save_info_settings(store, info);
        // The settings are saved before the event is set, so that whoever is woken by it finds the
        // new ones. The assertions leave only this function, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        auto event = platform::NamedEvent::open(kernel_object_name(kNewInfoEventName, KernelObjectKind::Event),
            platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok());
        ASSERT_TRUE(event->set().ok());
    }
    const std::string m_login = live_credentials("watcher", "pw");
};

// For the watching installation a fresh frame is not enough: it must also be one its session has
// not had. A browser gets the same fresh frame as often as it asks.
TEST_F(LiveSessionTest, TheWatchingInstallationWaitsForTheNextFrameABrowserDoesNot)
{
    const std::string watcher = m_login + "User-Agent: KOVRA ALARM 2.0\r\n";
    auto first = raw_fetch("127.0.5.1", "/Cam0/live.jpg", watcher);
    wait_for_waiting(0, 1);
    publish(0, 1);
    EXPECT_EQ(picture_stamp(first.get().body), 1u);
    // The same session has the newest frame: it waits for the next.
    auto second = raw_fetch("127.0.5.1", "/Cam0/live.jpg", watcher);
    // The clock has not moved, so frame 1 is still fresh. That the request is parked all the same
    // is the point of the test.
    wait_for_waiting(0, 1);
    publish(0, 2);
    auto second_answer = second.get();
    EXPECT_EQ(second_answer.status, 200);
    EXPECT_EQ(picture_stamp(second_answer.body), 2u);

    // A browser's second request is answered at once, from the fresh frame.
    const std::string browser = m_login + "User-Agent: Mozilla/5.0\r\n";
    for (int i = 0; i < 2; ++i) {
        auto answer = raw_fetch("127.0.5.2", "/Cam0/live.jpg", browser).get();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(picture_stamp(answer.body), 2u);
    }
}

TEST_F(LiveSessionTest, TheWatchingInstallationGetsTheInformationBlockOnlyWhenThereIsSomethingToTell)
{
    // An ordinary client brings in frame 1, so that the watcher's first request finds a fresh
    // frame and needs no wait.
    auto first = raw_fetch("127.0.5.3", "/Cam0/live.jpg", m_login);
    wait_for_waiting(0, 1);
    publish(0, 1);
    ASSERT_EQ(first.get().status, 200);
    // The extra spaces before the name and the second cookie are part of the test: the
    // installation must still be recognised, and the block below opens with the whole cookie text.
    const std::string watcher = m_login + "User-Agent:   KOVRA ALARM\r\nCookie: a=1; KOVRASessionID=77\r\n";
    // Neither the send flag nor a comment: no block.
    auto plain = raw_fetch("127.0.5.4", "/Cam0/live.jpg", watcher).get();
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(info_block_of(plain.body));

    ASSERT_NO_FATAL_FAILURE(send_alarm_phone("0123 456"));
    // The session has the newest frame: the watcher's next picture is of the next one.
    auto sealed_reply = raw_fetch("127.0.5.4", "/Cam0/live.jpg", watcher);
    wait_for_waiting(0, 1);
    publish(0, 2);
    auto sealed = sealed_reply.get();
    EXPECT_EQ(sealed.status, 200);
    EXPECT_EQ(picture_stamp(sealed.body), 2u) << "the picture still decodes";
    auto block = info_block_of(sealed.body);
    ASSERT_TRUE(block);
    // The block opens with the full value of the Cookie header as it was sent, not with the
    // session number alone.
    auto text = open_information_block(bytes_of(*block), "a=1; KOVRASessionID=77");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("0123 456"), std::string::npos) << *text;
}

// A camera's comment is passed on in place of the alarm information only by
// a camera that watches another installation (that installation's text);
// any other camera's comment is its maker's text.
TEST_F(LiveSessionTest, OnlyACameraThatWatchesAnInstallationPassesItsCommentOn)
{
    ASSERT_NO_FATAL_FAILURE(send_alarm_phone("0123 456"));

    struct Case {
        int camera;
        int type;
        const char* comment;
        std::string expected;
    };
    // The first camera's comment is ignored because of its type, the second's is passed on, and
    // the third's is empty, so the alarm information takes its place again.
    const Case cases[] = {
        { 0, 3, "Lavc59.37.100", "Alarm tel. : 0123 456\n\r" },
        { 1, kInstallationCameraType, "Alarm tel. : 999\n\r", "Alarm tel. : 999\n\r" },
        { 2, kInstallationCameraType, "", "Alarm tel. : 0123 456\n\r" },
    };
    uint32_t number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // The camera's type is saved before the first request for that camera, so it is in place
        // when its picture is answered.
        CameraSettings record;
        record.SetNumber(c.camera);
        record.SetIpCameraType(c.type);
        record.SetIsIpCamera(1);
        record.Save();
        const std::string from = "127.0.5." + std::to_string(20 + c.camera);
        const std::string watcher = m_login + "User-Agent: KOVRA ALARM\r\nCookie: KOVRASessionID=9\r\n";
        auto reply = raw_fetch(from, "/Cam" + std::to_string(c.camera) + "/live.jpg", watcher);
        wait_for_waiting(c.camera, 1);
        publish(c.camera, ++number, m_scene, c.comment);
        auto answer = reply.get();
        ASSERT_EQ(answer.status, 200);
        auto block = info_block_of(answer.body);
        ASSERT_TRUE(block);
        EXPECT_EQ(open_information_block(bytes_of(*block), "KOVRASessionID=9"), c.expected);
    }
}

// The request for previews is a stored setting that goes from 0 to 1 with the first use of a
// camera. It must stay 1 while either a session or a running stream still needs the camera.
TEST_F(LiveSessionTest, PreviewsAreAskedForUntilTheLastSessionHasGoneAndItsStreamHasEnded)
{
    SettingsStore store;
    EXPECT_EQ(store.GetWebPreviewRequested(), 0);
    // Held by pointer so that the connection can be closed in the middle of the test.
    auto stream = std::make_unique<RawHttpClient>("127.0.5.5", port());
    ASSERT_TRUE(stream->send("GET /Cam0/video.cgi HTTP/1.1\r\n" + m_login + "\r\n"));
    wait_for_waiting(0, 1);
    // Set while the client still waits: no frame has been published so far.
    EXPECT_EQ(store.GetWebPreviewRequested(), 1);
    publish(0, 1);
    std::string received;
    ASSERT_EQ(read_parts(*stream, received, 1).size(), 1u);
    wait_for_waiting(0, 1);

    // The session expires while its stream runs: both the stream (which uses
    // the session with every part) and the camera live on.
    advance(kFailureWindow); // 21 whole minutes: past the expiry
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return module().Sessions().size(); }) == 0; }));
    publish(0, 2);
    // Three parts, though only two frames were published: the clock step also ran out the stream's
    // wait, which sent frame 1 a second time before frame 2 came.
    auto parts = read_parts(*stream, received, 3);
    ASSERT_GE(parts.size(), 3u);
    EXPECT_TRUE(prepared(0));
    EXPECT_EQ(store.GetWebPreviewRequested(), 1);

    // The stream ends: the camera goes, and the request for previews with it.
    stream.reset();
    // The server notices the closed connection in its own time, so the camera's end is waited for.
    // The setting is then read directly, as it goes together with the camera.
    ASSERT_TRUE(eventually([&] { return !prepared(0); }));
    EXPECT_EQ(store.GetWebPreviewRequested(), 0);
}

// One clock step runs out both the session and the wait, so the answer is written for a session
// that has expired. The parked request has to keep it alive until then.
TEST_F(LiveSessionTest, AParkedRequestKeepsItsExpiredSession)
{
    auto reply = raw_fetch("127.0.5.6", "/Cam4/live.jpg", m_login);
    wait_for_waiting(4, 1);
    // The session expires in the round in which the wait runs out; the
    // answer still writes the session's cache headers.
    advance(kFailureWindow); // 21 whole minutes: past the expiry
    auto answer = reply.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    EXPECT_EQ(answer.body, placeholder());
    SettingsStore store;
    // With the answer sent, neither a request nor a session holds the camera any longer, so it
    // goes and the request for previews ends.
    ASSERT_TRUE(eventually([&] { return !prepared(4); }));
    EXPECT_EQ(store.GetWebPreviewRequested(), 0);
}

// Without sessions the camera stays prepared after its reply, and previews stay asked for.
// Shutdown has to undo both itself.
TEST_F(LivePictureTest, ShutdownReleasesTheCamerasAndThePreviewRequest)
{
    auto reply = fetch("127.0.2.13", "/Cam0/live.jpg");
    wait_for_waiting(0, 1);
    publish(0, 1);
    ASSERT_EQ(reply.get().status, 200);
    SettingsStore store;
    EXPECT_EQ(store.GetWebPreviewRequested(), 1);
    // Shutdown runs through on_loop like every other access to the live state. The checks after it
    // do not wait: all must be done when it returns.
    on_loop([&] {
        module().Shutdown();
        return 0;
    });
    EXPECT_FALSE(prepared(0));
    EXPECT_EQ(store.GetWebPreviewRequested(), 0);
}

} // namespace
} // namespace kov::web::testing
