#include "camera/ip_camera.h"

#include "camera/frame_ticker.h"
#include "camera/live_frame_buffers.h"
#include "foundation/connection_settings.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "platform/jpeg_codec.h"
#include "platform/machine.h"
#include "platform/named_event.h"
#include "platform/shared_mapping.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/hostile_jpeg.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace kov {
namespace {

using platform::Frame;
using testing::CameraStandIn;
using testing::CameraStandInOptions;
using Answer = CameraStandInOptions::Answer;
namespace fs = std::filesystem;

constexpr int kIpCameraNumber = 3;

using kov::testing::read_file;
using kov::testing::eventually;

// Where a picture of the test scene is bright; the rest is dark. Every scene
// is bright only in its upper half, so that the right way up is plain.
enum class Bright { TopLeft, TopRight, Top };

Frame scene(Bright bright)
{
    constexpr int width = 320, height = 240;
    Frame frame = Frame::black(width, height);
    for (int y = 0; y < height; ++y) {
        const bool top = y >= height / 2; // rows are stored bottom-up
        for (int x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            const bool lit = top && (bright == Bright::Top || (bright == Bright::TopLeft) == left);
            std::fill_n(frame.row(y) + x * 3, 3, lit ? 220 : 30);
        }
    }
    return frame;
}

std::vector<uint8_t> picture_of(Bright bright, std::string_view comment = {})
{
    auto encoded = platform::encode_jpeg(scene(bright), 90, comment);
    EXPECT_TRUE(encoded.ok());
    return encoded ? *encoded : std::vector<uint8_t>();
}

std::string sealed_comment()
{
    std::string block("KOVRA ALARM", 11);
    block.push_back('\0');
    block += "\x01\x02sealed information block\x7f";
    return block;
}

// The mean of a frame's upper half minus the mean of its lower half.
int upper_minus_lower(const Frame& frame)
{
    long long upper = 0, lower = 0;
    for (int y = 0; y < frame.height; ++y) {
        long long sum = 0;
        for (int x = 0; x < frame.width * 3; ++x)
            sum += frame.row(y)[x];
        (y >= frame.height / 2 ? upper : lower) += sum;
    }
    const long long half = (long long)frame.width * 3 * (frame.height / 2);
    return int((upper - lower) / std::max(half, 1LL));
}

class IpCameraTest : public testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_settings.SetNumber(kIpCameraNumber);
        m_settings.SetName("Garage");
        m_settings.SetEnabled(1);
        m_settings.SetIsIpCamera(1);
        m_settings.SetHostName(CameraStandIn::host());
        m_settings.SetUrlPath("/video.cgi");
        m_settings.SetRequiresLogin(0);
        m_settings.SetFramesPerSecond(10);
        m_settings.SetMatrixSize(16);
        m_settings.SetSensitivity(4);
        m_settings.SetMaskEnabled(0);
        m_settings.SetTimeInPicture(0);
        m_settings.SetJpegQuality(75);
        m_settings.SetRotate180(0);
        m_settings.SetSurveillanceMode(0);
        m_settings.SetRecordingMode(0);
        m_settings.SetCameraMode(CameraMode::Alarming);
        m_settings.SetLeaveSeconds(0);
        m_settings.SetNoLeaveDelay(1);
        m_settings.SetEnterSeconds(0);
        m_settings.SetNoEnterDelay(1);
        m_store.SetSoundRequest(kSoundNone);
        m_store.SetAlarmState(AlarmState::Off);
    }

    void point_at(uint16_t port) { m_settings.SetPort(port); }

    // Holds the camera's preview event as a preview window does: from now on
    // the engine publishes colour frames.
    void watch()
    {
        auto event = platform::NamedEvent::open(preview_window_event_name(kIpCameraNumber), platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok());
        m_reader = std::move(*event);
    }

    std::unique_ptr<IpCamera> engine() { return std::make_unique<IpCamera>(m_settings); }

    void set_comm_log(int32_t on)
    {
        ConnectionSettings connection;
        connection.SetCommLog(on);
        connection.Save();
    }

    std::string root() { return platform::machine().install_root; }
    std::string log(const char* name) { return read_file(root() + "/Data/" + name); }

    // Every picture the camera stored, pre-alarm pictures included.
    std::vector<fs::path> stored_pictures()
    {
        std::vector<fs::path> found;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root() + "/Alarm/Cam3", error); it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (error)
                break;
            if (it->is_regular_file() && it->path().extension() == ".jpg")
                found.push_back(it->path());
        }
        return found;
    }

    static Frame published_frame()
    {
        Frame frame;
        auto buffer = CameraFrameBuffer::open(kIpCameraNumber, platform::Access::ReadOnly);
        EXPECT_TRUE(buffer.ok());
        if (buffer) {
            EXPECT_TRUE(buffer->read(frame).ok());
        }
        return frame;
    }

    static std::string published_comment()
    {
        auto mapping = platform::SharedMapping::open(camera_comment_buffer_name(kIpCameraNumber), platform::OpenMode::OpenExisting,
            0, platform::Access::ReadOnly);
        if (!mapping)
            return "<no comment buffer>";
        auto bytes = mapping->bytes();
        std::string text;
        for (std::byte b : bytes) {
            if (b == std::byte { 0 })
                break;
            text.push_back(char(b));
        }
        return text;
    }

    SettingsStore m_store;
    CameraSettings m_settings;
    std::optional<platform::NamedEvent> m_reader;
};

// Decoded frames follow the record's rate, whatever the camera sends: the
// ticker wants at most one picture per tick, the rest pass undecoded.
TEST_F(IpCameraTest, DecodedFramesFollowTheFramesPerSecond)
{
    CameraStandInOptions options;
    options.answer = Answer::Stream;
    options.pictures = { picture_of(Bright::TopLeft), picture_of(Bright::TopRight) };
    options.stream_interval_ms = 5;
    CameraStandIn camera(options);
    point_at(camera.port());

    for (int32_t rate : { 2, 5 }) {
        SCOPED_TRACE("frames per second " + std::to_string(rate));
        m_settings.SetFramesPerSecond(rate);
        auto ip = engine();
        auto started = std::chrono::steady_clock::now();
        ip->SetPreview(true);
        ASSERT_TRUE(eventually([&] { return ip->counts().frames >= 4; }));
        ip->SetPreview(false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        IpCamera::Counts counts = ip->counts();

        // One tick at the start, then one per period at most.
        EXPECT_LE(double(counts.frames), seconds * rate + 2) << seconds << " s";
        EXPECT_GT(counts.pictures, counts.frames) << "pictures between the ticks are skipped";
        EXPECT_EQ(counts.undecodable, 0u);
        EXPECT_TRUE(ip->connected());
    }
}

// The stored pictures show what the live frames show, and never the sealed
// block of a peer installation.
struct OrientationCase {
    const char* name;
    int32_t rotate;
};

class IpCameraOrientation : public IpCameraTest, public ::testing::WithParamInterface<OrientationCase> { };

TEST_P(IpCameraOrientation, StoredPicturesAndLiveFramesHaveTheSameOrientationWithoutTheBlock)
{
    const OrientationCase& c = GetParam();
    CameraStandInOptions options;
    options.answer = Answer::Stream;
    // Three scenes, so that two frames in a row always differ somewhere.
    options.pictures = { picture_of(Bright::TopLeft, sealed_comment()), picture_of(Bright::TopRight, "Front door"),
        picture_of(Bright::Top, sealed_comment()) };
    options.stream_interval_ms = 15;
    CameraStandIn camera(options);
    point_at(camera.port());
    m_settings.SetRotate180(c.rotate);
    m_store.SetAlarmState(AlarmState::On);
    watch();

    auto ip = engine();
    ip->SetDetect(true);
    ASSERT_TRUE(eventually([&] { return stored_pictures().size() >= 3; })) << "motion stores pictures";
    ip->SetDetect(false);

    // Upright: the bright half on top; turned: at the bottom.
    auto right_way_up = [&](const Frame& frame) {
        const int difference = upper_minus_lower(frame);
        return c.rotate ? difference < -50 : difference > 50;
    };
    for (const fs::path& path : stored_pictures()) {
        std::string bytes = read_file(path);
        EXPECT_EQ(bytes.find("KOVRA ALARM"), std::string::npos) << path;
        auto decoded = platform::decode_jpeg(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(decoded.ok()) << path;
        EXPECT_TRUE(right_way_up(decoded->frame)) << path << ": " << upper_minus_lower(decoded->frame);
    }
    Frame live = published_frame();
    EXPECT_EQ(live.width, 320);
    EXPECT_TRUE(right_way_up(live)) << upper_minus_lower(live);
}

INSTANTIATE_TEST_SUITE_P(Rotate, IpCameraOrientation,
    ::testing::Values(OrientationCase { "Upright", 0 }, OrientationCase { "Turned", 1 }),
    [](const auto& info) { return std::string(info.param.name); });

// A frame that nobody watches is only measured: motion is still found and
// stored, nothing is published; once a reader holds the preview event the
// colour frames reach the live buffer.
TEST_F(IpCameraTest, UnwatchedFramesAreDetectedAndStoredButPublishedOnlyToAReader)
{
    CameraStandInOptions options;
    options.answer = Answer::Stream;
    options.pictures = { picture_of(Bright::TopLeft), picture_of(Bright::TopRight) };
    options.stream_interval_ms = 15;
    CameraStandIn camera(options);
    point_at(camera.port());
    m_store.SetAlarmState(AlarmState::On);

    auto ip = engine();
    ip->SetDetect(true);
    ASSERT_TRUE(eventually([&] { return stored_pictures().size() >= 3; })) << "motion stores pictures";
    EXPECT_EQ(ip->counts().undecodable, 0u);
    EXPECT_TRUE(ip->connected());
    auto buffer = platform::SharedMapping::open(camera_frame_buffer_name(kIpCameraNumber), platform::OpenMode::OpenExisting, 0,
        platform::Access::ReadOnly);
    EXPECT_FALSE(buffer.ok()) << "no reader, no live buffer";
    for (const fs::path& path : stored_pictures()) {
        auto bytes = read_file(path);
        auto decoded = platform::decode_jpeg(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(decoded.ok()) << path;
        EXPECT_EQ(decoded->frame.width, 320) << "the picture as it came, in colour";
    }

    // The engine looks for readers at intervals: the first frame it
    // publishes is there within one of them.
    watch();
    ASSERT_TRUE(eventually([&] {
        return platform::SharedMapping::open(camera_frame_buffer_name(kIpCameraNumber), platform::OpenMode::OpenExisting, 0,
            platform::Access::ReadOnly)
            .ok();
    })) << "a reader gets frames";
    const uint64_t frames = ip->counts().frames;
    ASSERT_TRUE(eventually([&] { return ip->counts().frames >= frames + 2; }));
    ip->SetDetect(false);
    Frame live = published_frame();
    EXPECT_EQ(live.width, 320);
    EXPECT_GT(upper_minus_lower(live), 50);
}

// A plain comment stays published until a picture brings another comment; a
// block that cannot be opened publishes an empty one.
TEST_F(IpCameraTest, CommentsLastUntilTheNextCommentAndAnUnopenedBlockIsEmpty)
{
    CameraStandInOptions options;
    options.pictures = { picture_of(Bright::TopLeft, "Front door"), picture_of(Bright::TopRight) };
    CameraStandIn camera(options);
    point_at(camera.port());
    watch();

    auto ip = engine();
    ip->SetPreview(true);
    ASSERT_TRUE(eventually([&] { return ip->counts().frames >= 3; }));
    EXPECT_EQ(ip->comment(), "Front door");
    EXPECT_EQ(published_comment(), "Front door");

    options.pictures = { picture_of(Bright::TopLeft, sealed_comment()), picture_of(Bright::TopRight) };
    camera.set_options(options);
    ASSERT_TRUE(eventually([&] { return ip->comment().empty(); }));
    const uint64_t frames = ip->counts().frames;
    ASSERT_TRUE(eventually([&] { return ip->counts().frames >= frames + 2; }));
    EXPECT_EQ(published_comment(), "");
}

// Connected means a picture was decoded; Check waits for one that came after
// it began.
// A failed check names its cause on the line after the Part's own.
struct ConnectCase {
    const char* name;
    enum Camera { Good, DeadUrl, Garbage, BrokenPicture, Slow, WrongPassword, NotFound, Stall } camera;
    int check;
    const char* cause; // the second line's text after "Camera Garage: "
};

class IpCameraConnect : public IpCameraTest, public ::testing::WithParamInterface<ConnectCase> { };

std::vector<uint8_t> garbage(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t value = 12345;
    for (uint8_t& byte : bytes) {
        value = value * 1103515245 + 12345;
        byte = uint8_t((value >> 16) & 0x7f); // never 0xFF: no marker at all
    }
    return bytes;
}

// A picture whose frame header gives it no lines: cut out whole, never decoded.
std::vector<uint8_t> broken_picture()
{
    std::vector<uint8_t> bytes = testing::read_camera_picture("baseline_640x480.jpg");
    for (size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 5] = 0;
            bytes[i + 6] = 0;
            break;
        }
    }
    return bytes;
}

TEST_P(IpCameraConnect, ConnectedOnlyWhenAPictureWasDecoded)
{
    const ConnectCase& c = GetParam();
    std::optional<CameraStandIn> camera;
    CameraStandInOptions options;
    options.pictures = { testing::read_camera_picture("baseline_640x480.jpg") };
    switch (c.camera) {
    case ConnectCase::Good:
        break;
    case ConnectCase::DeadUrl:
        break;
    case ConnectCase::Garbage:
        options.pictures = { garbage(300000) };
        break;
    case ConnectCase::BrokenPicture:
        options.pictures = { broken_picture() };
        break;
    case ConnectCase::Slow:
        options.stall_after = 0; // accepts, and answers nothing
        break;
    case ConnectCase::WrongPassword:
        options.login = "viewer:secret";
        m_settings.SetRequiresLogin(1);
        m_settings.SetUserName("viewer");
        m_settings.SetPassword("guess");
        break;
    case ConnectCase::NotFound:
        options.status = 404;
        break;
    case ConnectCase::Stall:
        // The head and part of a picture, then nothing.
        options.answer = Answer::Stream;
        options.stall_after = 2000;
        break;
    }
    camera.emplace(options);
    point_at(camera->port());
    if (c.camera == ConnectCase::DeadUrl)
        camera.reset(); // nobody listens on the port any more

    auto ip = engine();
    ip->SetPreview(true);
    EXPECT_EQ(ip->Check(), c.check);
    EXPECT_EQ(ip->connected(), c.check == 1);
    const std::string errors = log("Error.log");
    const bool logged = errors.find("Could not connect to camera Garage !") != std::string::npos;
    EXPECT_EQ(logged, c.check == 0);
    if (c.check == 0) {
        const std::string cause = std::string("Camera Garage: ") + c.cause;
        EXPECT_NE(errors.find("Could not connect to camera Garage !\r\n"), std::string::npos) << errors;
        EXPECT_NE(errors.find(cause), std::string::npos) << errors;
        EXPECT_LT(errors.find("Could not connect"), errors.find(cause)) << "the cause comes second";
    }
    if (c.camera == ConnectCase::BrokenPicture) {
        EXPECT_GT(ip->counts().undecodable, 0u);
        EXPECT_NE(log("Error.log").find("jpeg could not encoded."), std::string::npos);
    }
    ip->SetPreview(false);
    EXPECT_FALSE(ip->running());
}

INSTANTIATE_TEST_SUITE_P(Cameras, IpCameraConnect,
    ::testing::Values(ConnectCase { "Good", ConnectCase::Good, 1, "" }, ConnectCase { "DeadUrl", ConnectCase::DeadUrl, 0, "refused" },
        ConnectCase { "Garbage", ConnectCase::Garbage, 0, "not a JPEG picture" },
        ConnectCase { "BrokenPicture", ConnectCase::BrokenPicture, 0, "not a JPEG picture" },
        ConnectCase { "Slow", ConnectCase::Slow, 0, "no answer in " }, // the seconds of the check's wait
        ConnectCase { "WrongPassword", ConnectCase::WrongPassword, 0, "HTTP status 401" },
        ConnectCase { "NotFound", ConnectCase::NotFound, 0, "HTTP status 404" },
        ConnectCase { "Stall", ConnectCase::Stall, 0, "the stream stopped" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpCameraTest, CheckReportsAPostedAlarm)
{
    CameraStandInOptions options;
    options.answer = Answer::Stream;
    options.pictures = { picture_of(Bright::TopLeft), picture_of(Bright::TopRight), picture_of(Bright::Top) };
    options.stream_interval_ms = 15;
    CameraStandIn camera(options);
    point_at(camera.port());
    m_store.SetAlarmState(AlarmState::On);

    auto ip = engine();
    ip->SetDetect(true);
    // Each check sees a new picture; motion posts the alarm soon.
    ASSERT_TRUE(eventually([&] { return ip->Check() == 0; }));
    EXPECT_EQ(log("Error.log").find("Could not connect to camera"), std::string::npos) << "the camera is there";

    ip->SetDetect(false);
    m_store.SetAlarmState(AlarmState::Off);
    ip->ResetDetect(); // disarmed: nothing is posted any more
    ip->SetPreview(true);
    EXPECT_EQ(ip->Check(), 1);
}

TEST_F(IpCameraTest, ConnectionIsLostWhenAFetchFailsAndComesBackWithAPicture)
{
    CameraStandInOptions options;
    options.pictures = { testing::read_camera_picture("baseline_640x480.jpg") };
    CameraStandIn camera(options);
    point_at(camera.port());

    auto ip = engine();
    ip->SetPreview(true);
    ASSERT_TRUE(eventually([&] { return ip->connected(); }));

    CameraStandInOptions failing = options;
    failing.status = 503;
    camera.set_options(failing);
    ASSERT_TRUE(eventually([&] { return !ip->connected(); }));

    camera.set_options(options);
    EXPECT_EQ(ip->Check(), 1);
}

TEST_F(IpCameraTest, CommunicationLogOnlyWhileItsFlagIsSet)
{
    CameraStandInOptions options;
    options.pictures = { testing::read_camera_picture("baseline_640x480.jpg") };
    CameraStandIn camera(options);
    point_at(camera.port());
    set_comm_log(0);

    auto ip = engine();
    ip->SetPreview(true);
    ASSERT_TRUE(eventually([&] { return camera.requests() >= 3 && ip->counts().frames >= 1; }));
    EXPECT_FALSE(fs::exists(root() + "/Data/Com.log"));

    set_comm_log(1);
    ASSERT_TRUE(eventually([&] { return log("Com.log").find("Session:23, HTTP Server=127.0.0.1, HTTP_GET=/video.cgi") != std::string::npos; }));
    ip->SetPreview(false);

    set_comm_log(0);
    const std::string before = log("Com.log");
    ip->SetPreview(true);
    const int requests = camera.requests();
    ASSERT_TRUE(camera.wait_for_requests(requests + 3));
    ip->SetPreview(false);
    EXPECT_EQ(log("Com.log"), before);
}

// What only an attacker sends is refused as undecodable (by the scan limit,
// the size limit or as broken), never decoded, and the camera goes on with
// the next good picture.
TEST_F(IpCameraTest, HostilePicturesAreRefusedAndTheNextGoodPictureIsDecoded)
{
    const std::vector<uint8_t> good = testing::read_camera_picture("baseline_640x480.jpg");
    const std::vector<uint8_t> progressive = testing::read_camera_picture("progressive_640x480.jpg");
    struct Case {
        const char* what;
        std::vector<uint8_t> picture;
    };
    std::vector<uint8_t> truncated = testing::cut_to(good, good.size() / 2);
    truncated.insert(truncated.end(), { 0xFF, 0xD9 });
    const std::vector<Case> cases {
        { "100 progressive scans", testing::read_camera_picture("many_scans_640x480.jpg") },
        // As often as the receive buffer holds it.
        { "a scan repeated", testing::with_last_scan_repeated(progressive, 5) },
        { "6400 x 4800 declared over a 640 x 480 body", testing::with_declared_size(progressive, 6400, 4800) },
        { "truncated", truncated },
        { "nothing between its markers", { 0xFF, 0xD8, 0xFF, 0xD9 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CameraStandInOptions options;
        options.answer = Answer::Stream;
        options.pictures = { c.picture };
        options.stream_interval_ms = 20;
        CameraStandIn camera(options);
        point_at(camera.port());
        auto ip = engine();
        ip->SetPreview(true);
        ASSERT_TRUE(eventually([&] { return ip->counts().undecodable >= 2; }));
        EXPECT_EQ(ip->counts().frames, 0u);

        options.pictures = { good };
        camera.set_options(options);
        ASSERT_TRUE(eventually([&] { return ip->counts().frames >= 1; }));
        EXPECT_TRUE(ip->connected());
        ip->SetPreview(false);
    }
    EXPECT_NE(log("Error.log").find("jpeg could not encoded."), std::string::npos);
}

// A camera that drops while armed is logged with its cause, once a minute
// however often it drops; the line is not the check's.
TEST_F(IpCameraTest, ALostConnectionWhileArmedIsLoggedOnceAMinute)
{
    CameraStandInOptions options;
    options.answer = Answer::Stream;
    options.pictures = { picture_of(Bright::Top) };
    options.stream_pictures = 6; // then the camera ends the answer, and the engine asks again
    options.stream_interval_ms = 20;
    CameraStandIn camera(options);
    point_at(camera.port());
    m_store.SetAlarmState(AlarmState::On);

    auto ip = engine();
    ip->SetDetect(true);
    for (int drop = 0; drop < 2; ++drop) {
        ASSERT_TRUE(eventually([&] { return ip->connected(); })) << drop;
        options.status = 404;
        camera.set_options(options);
        ASSERT_TRUE(eventually([&] { return !ip->connected(); })) << drop;
        options.status = 200;
        camera.set_options(options);
    }
    ip->SetDetect(false);
    const std::string errors = log("Error.log");
    EXPECT_EQ(testing::count_of(errors, "Camera Garage lost its connection: HTTP status 404"), 1u) << errors;
    EXPECT_EQ(errors.find("Could not connect"), std::string::npos);
}

// A clock whose time the test moves, a frame tick at a time: steady time
// stands still between the ticks, and a sleep of another thread (the
// fetcher's wait for the next tick) ends once the time has passed its end.
class TickClock final : public platform::Clock {
public:
    explicit TickClock(platform::Millis tick)
        : m_tick(tick)
    {
        platform::set_clock_for_testing(this);
    }
    ~TickClock() override { platform::set_clock_for_testing(nullptr); }

    platform::SystemTime now() const override { return platform::SystemTime {} + std::chrono::hours(24 * 365 * 40); }
    platform::SteadyTime steady_now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_steady;
    }
    std::chrono::nanoseconds real_timeout(platform::Millis duration) const override { return duration; }
    void sleep_for(platform::Millis duration) override
    {
        std::unique_lock lock(m_mutex);
        const platform::SteadyTime end = m_steady + duration;
        // Bounded, so that a failing test ends instead of hanging.
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_open || m_steady >= end; });
    }

    void give_tick()
    {
        std::lock_guard lock(m_mutex);
        m_steady += m_tick;
        ++m_given;
        m_changed.notify_all();
    }
    // Lets every sleep go, so that the threads can end.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int given() const
    {
        std::lock_guard lock(m_mutex);
        return m_given;
    }

private:
    const platform::Millis m_tick;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    platform::SteadyTime m_steady { platform::SteadyTime {} + std::chrono::hours(1) };
    int m_given { 0 };
    bool m_open { false };
};

// A single-picture camera answers at once, again and again on one
// connection; the camera is asked once per frame tick, not as fast as it
// answers.
TEST_F(IpCameraTest, ASinglePictureCameraIsAskedNoMoreOftenThanTheFramesAreTaken)
{
    CameraStandInOptions options;
    options.pictures = { testing::read_camera_picture("baseline_640x480.jpg") };
    CameraStandIn camera(options);
    point_at(camera.port());
    m_settings.SetUrlPath("/image.jpg");

    TickClock clock(FrameTicker::period_of(m_settings.GetFramesPerSecond()));
    auto ip = engine();
    ip->SetPreview(true);
    for (uint64_t frames = 1; frames <= 6; ++frames) {
        // The first tick comes at the start; each given one brings one more.
        ASSERT_TRUE(eventually([&] { return ip->counts().frames >= frames; })) << frames;
        EXPECT_LE(camera.requests(), clock.given() + 1) << frames;
        clock.give_tick();
    }
    ASSERT_TRUE(eventually([&] { return ip->counts().frames >= 7; }));
    EXPECT_LE(camera.requests(), clock.given() + 1);
    EXPECT_EQ(ip->counts().frames, 7u);
    clock.open();
    ip->SetPreview(false);
}

TEST_F(IpCameraTest, PictureLargerThanTheFrameIsScaledToFit)
{
    CameraStandInOptions options;
    options.pictures = { testing::read_camera_picture("large_1600x1200.jpg") };
    CameraStandIn camera(options);
    point_at(camera.port());
    watch();

    auto ip = engine();
    ip->SetPreview(true);
    ASSERT_TRUE(eventually([&] { return ip->counts().frames >= 1; }));
    ip->SetPreview(false);
    Frame live = published_frame();
    EXPECT_EQ(live.width, 800);
    EXPECT_EQ(live.height, 600);
    EXPECT_EQ(ip->counts().undecodable, 0u);
}

// A new address in the record takes effect at once.
TEST_F(IpCameraTest, NewEndpointIsFetchedAfterUseSettings)
{
    CameraStandInOptions options;
    options.pictures = { testing::read_camera_picture("baseline_640x480.jpg") };
    CameraStandIn first(options);
    CameraStandIn second(options);
    point_at(first.port());

    auto ip = engine();
    ip->SetPreview(true);
    ASSERT_TRUE(first.wait_for_requests(1));
    point_at(second.port());
    ip->UseSettings(m_settings);
    ASSERT_TRUE(second.wait_for_requests(1));
    const uint64_t frames = ip->counts().frames;
    ASSERT_TRUE(eventually([&] { return ip->counts().frames > frames; }));
    ip->SetPreview(false);
}

} // namespace
} // namespace kov
