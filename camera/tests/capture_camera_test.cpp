/*
 * Runs a CaptureCamera from device binding to published frame, first on a synthetic back-end and
 * then on the V4L2 back-end over a scripted driver. The fixture installs the device list and the
 * back-end as platform hooks and fills one settings record. A test adjusts the record and
 * describes the device, builds the camera from them and switches preview or detection on. Results
 * are read from the camera's counts and record, the published frame buffer, the driver's record
 * and the error log. Tests that look at pixels call watch() before the camera starts, so that a
 * preview reader is already present.
 */
#include "camera/capture_camera.h"

#include "camera/live_frame_buffers.h"
#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/named_event.h"
#include "platform/video_capture.h"
#include "tests/support/captured_frames.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/scripted_v4l2_device.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/videodev2.h>

namespace kov {
namespace {

using platform::CaptureFailure;
using platform::CaptureSize;
using platform::CaptureStep;
using platform::Frame;
using platform::SyntheticDeviceDescription;
using platform::VideoDevice;
using testing::eventually;
using testing::read_file;

constexpr int kCaptureCameraNumber = 4;
const VideoDevice kFirst { "/dev/video0", "Synthetic camera", "" };
const VideoDevice kSecond { "/dev/video1", "Second camera", "" };

// The order of the list matters: a stored node that is not in it falls back to the first entry.
class FixedDevices final : public platform::VideoDeviceSource {
public:
    std::vector<VideoDevice> devices { kFirst, kSecond };
    platform::Result<std::vector<VideoDevice>> capture_devices() override { return devices; }
};

CaptureSize frame_size_of(const CameraGeneralRecord& record) { return { record.FrameWidth, record.FrameHeight }; }

// The published frame (bottom-up) as the pattern check reads it: y from the top.
struct TopDown {
    // Held by reference, so the frame must outlive this view.
    const Frame& frame;
    std::array<uint8_t, 3> at(int x, int y) const
    {
        // Row 0 of the frame is the bottom one, so in a picture 360 high y = 0 reads row 359. A
        // pixel is three bytes.
        const uint8_t* pixel = frame.row(frame.height - 1 - y) + size_t(x) * 3;
        return { pixel[0], pixel[1], pixel[2] };
    }
};

class CaptureCameraTest : public testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        platform::set_video_device_source(&m_devices);
        platform::set_capture_backend(&m_backend);
        m_settings.SetNumber(kCaptureCameraNumber);
        m_settings.SetName("Hall");
        m_settings.SetEnabled(1);
        m_settings.SetIsIpCamera(0);
        // The display name field carries the node, which decides the binding; the name field
        // carries the card text, which the log lines quote.
        m_settings.SetDeviceDisplayName(kFirst.node);
        m_settings.SetDeviceName(kFirst.card);
        m_settings.SetFramesPerSecond(25);
        // A width of zero asks for no particular size; tests that need one set their own
        // rectangle.
        m_settings.SetFrameRect({ 0, 0, 0, 0 });
        m_settings.SetMatrixSize(16);
        m_settings.SetSensitivity(4);
        m_settings.SetMaskEnabled(0);
        m_settings.SetTimeInPicture(0);
        m_settings.SetRotate180(0);
        m_settings.SetCapturePin(2);
        m_settings.SetVideoInput(0);
        m_settings.SetCameraMode(CameraMode::Surveillance);
        SettingsStore().SetAlarmState(AlarmState::Off);
    }
    void TearDown() override
    {
        // The hooks point at members of this fixture, so they are cleared here, before those
        // members are destroyed.
        platform::set_capture_backend(nullptr);
        platform::set_video_device_source(nullptr);
        MachineTest::TearDown();
    }

    std::string errors() { return read_file(platform::machine().install_root + "/Data/Error.log"); }

    // Holds the camera's preview event as a preview window does.
    void watch()
    {
        // OpenOrCreate lets a test call this before any camera has made the event.
        auto event = platform::NamedEvent::open(preview_window_event_name(kCaptureCameraNumber), platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok());
        // Kept in the fixture so that the event stays open for the rest of the test, through every
        // camera a loop creates.
        m_reader = std::move(*event);
    }

    // The next frame the camera publishes after `camera` processed more than `after`.
    Frame published(CaptureCamera& camera, uint64_t after = 0)
    {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. On a timeout or a failed open the caller gets an empty frame and its own size
        // checks fail as well.
        EXPECT_TRUE(eventually([&] { return camera.counts().processed > after; }));
        auto buffer = CameraFrameBuffer::open(kCaptureCameraNumber, platform::Access::ReadWrite);
        EXPECT_TRUE(buffer.ok());
        Frame frame;
        if (buffer.ok()) {
            EXPECT_TRUE(buffer->read(frame).ok());
        }
        return frame;
    }

    FixedDevices m_devices;
    platform::SyntheticCaptureBackend m_backend;
    CameraSettings m_settings;
    std::optional<platform::NamedEvent> m_reader;
};

// ---- Binding and tries ----

TEST_F(CaptureCameraTest, AStoredNodeThatIsGoneBindsTheFirstDevice)
{
    // This node is not in the fixed list, which forces the fallback.
    m_settings.SetDeviceDisplayName("/dev/video7");
    CaptureCamera camera(m_settings);
    EXPECT_EQ(camera.record().DeviceCount, 2);
    camera.SetPreview(true);
    EXPECT_TRUE(camera.running());
    EXPECT_EQ(camera.bound_node(), kFirst.node);

    m_settings.SetDeviceDisplayName(kSecond.node);
    CaptureCamera second(m_settings);
    second.SetPreview(true);
    EXPECT_EQ(second.bound_node(), kSecond.node) << "a stored node that exists is bound";
}

TEST_F(CaptureCameraTest, ABusyDeviceIsTriedTenTimesThenTheCameraIsDisabled)
{
    // Every connection to this node now fails as busy, so no try can succeed.
    m_backend.describe(kFirst.node, { .failure = CaptureFailure { CaptureStep::Busy, EBUSY, "busy" } });
    // Sleeps only move this clock forward, so ten one-second pauses cost no real time and can be
    // measured exactly.
    platform::FakeClock clock;
    platform::set_clock_for_testing(&clock);
    const auto start = clock.steady_now();
    CaptureCamera camera(m_settings);
    camera.SetPreview(true);
    EXPECT_FALSE(camera.running());
    const auto slept = clock.steady_now() - start;
    platform::set_clock_for_testing(nullptr);

    EXPECT_EQ(camera.record().Enabled, 0) << "disabled in memory";
    const std::string log = errors();
    // The log writes the line's break as a space.
    EXPECT_NE(log.find("10 trys to connect to device Synthetic camera, Could not connect"), std::string::npos) << log;
    EXPECT_NE(log.find("Could not connect capture pin #2 to grabber,Is the capture device being used by another application?"),
        std::string::npos);
    EXPECT_EQ(testing::count_of(log, "Could not connect capture pin"), 10u) << "one line a try";
    // Ten tries with 1000 ms after each make 10,000 ms; the last failure is followed by a pause
    // too, otherwise this would read 9,000.
    EXPECT_EQ(slept, platform::Millis(10 * 1000)) << "a second after every failed try";
    EXPECT_EQ(camera.Check(), 0);
}

// ---- The capture format ----

TEST_F(CaptureCameraTest, FrameWidthZeroTakesTheDevicesOwnSize)
{
    // The device lists two sizes and the first is the one expected, not the smaller.
    m_backend.describe(kFirst.node, { .sizes = { { 352, 288 }, { 176, 144 } } });
    CaptureCamera camera(m_settings);
    camera.SetPreview(true);
    ASSERT_TRUE(camera.running());
    EXPECT_EQ(frame_size_of(camera.record()), (CaptureSize { 352, 288 }));
}

TEST_F(CaptureCameraTest, TheRecordsRateIsTheDevicesFrameTime)
{
    m_settings.SetFramesPerSecond(5);
    CaptureCamera camera(m_settings);
    camera.SetPreview(true);
    ASSERT_TRUE(camera.running());
    // Frame time is in units of 100 ns, 10,000,000 to the second: 5 frames a second give 2,000,000
    // and 20 give 500,000.
    EXPECT_EQ(camera.frame_time(), 2000000);
    camera.ChangeFrameRate(20);
    EXPECT_EQ(camera.frame_time(), 500000);
    EXPECT_TRUE(camera.running()) << "runs again after the change";
}

TEST_F(CaptureCameraTest, AFrameLargerThanTheLayoutIsScaledDownAndTheRecordSaysSo)
{
    m_backend.describe(kFirst.node, { .sizes = { { 1280, 720 } } });
    m_settings.SetFrameRect({ 0, 0, 640, 480 });
    watch();
    CaptureCamera camera(m_settings);
    camera.SetPreview(true);
    ASSERT_TRUE(camera.running());
    Frame frame = published(camera);
    EXPECT_EQ(frame.width, 640);
    // The width has to shrink from 1280 to 640, a half, and the height follows at the same scale:
    // 720 / 2 = 360, not the 480 of the rectangle.
    EXPECT_EQ(frame.height, 360);
    testing::expect_test_pattern(TopDown { frame }, 640, 360, 0);
    EXPECT_EQ(frame_size_of(camera.record()), (CaptureSize { 640, 360 }));
}

// ---- The frame processor ----

TEST_F(CaptureCameraTest, FramesAreDroppedWhileNoFrameIsWanted)
{
    m_settings.SetFramesPerSecond(1);
    CaptureCamera camera(m_settings);
    camera.SetPreview(true);
    ASSERT_TRUE(camera.running());
    camera.ChangeFrameRate(100); // the device, not the ticker
    ASSERT_TRUE(eventually([&] { return camera.counts().delivered >= 60; }));
    // One copy of the counts serves both checks, so that they compare the same moment while frames
    // keep coming.
    auto counts = camera.counts();
    EXPECT_GE(counts.processed, 1u);
    // With 60 frames delivered up to 15 may be processed. One tick a second stays far below that,
    // which leaves room for a slow machine.
    EXPECT_LE(counts.processed * 4, counts.delivered) << "one frame a tick, the rest dropped";
}

// A writer that holds the frame processor in its storage until released.
class HeldWriter final : public PictureWriter {
public:
    platform::Result<std::string> write_new(std::string_view folder, std::string_view name, std::span<const uint8_t> bytes) override
    {
        {
            // The lock covers only the wait; the real write below runs without it, so release()
            // and wait_entered() are not blocked by file work.
            std::unique_lock lock(m_mutex);
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        }
        return file_picture_writer().write_new(folder, name, bytes);
    }
    bool wait_entered()
    {
        std::unique_lock lock(m_mutex);
        // The predicate also holds if the writer got here before the test began to wait. After 60
        // seconds without a write the result is false.
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_entered > 0; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        // Never set back to false, so every later write passes straight through.
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered { 0 };
    bool m_released { false };
};

TEST_F(CaptureCameraTest, AFrameThatComesWhileOneIsProcessedIsDropped)
{
    // Recording stores every frame with motion; the first frame after arming
    // is a move from nothing.
    m_settings.SetCameraMode(CameraMode::Recording);
    SettingsStore().SetAlarmState(AlarmState::On);
    // Both delays are switched off and zero seconds long, so that no count-down holds detection
    // back.
    m_settings.SetNoLeaveDelay(1);
    m_settings.SetNoEnterDelay(1);
    m_settings.SetLeaveSeconds(0);
    m_settings.SetEnterSeconds(0);
    // Dark frames in a row, so that the noise floor settles whichever of
    // them the ticker takes, then half the picture goes bright.
    platform::SyntheticPicture dark { { 64, 48 }, std::vector<uint8_t>(64 * 48 * 3, 10) };
    platform::SyntheticPicture half_bright = dark;
    // Rows 0 to 23 of 48 go bright: 64 * 24 * 3 = 4608 of the 9216 bytes.
    std::fill(half_bright.pixels.begin(), half_bright.pixels.begin() + 64 * 24 * 3, 240);
    std::vector<platform::SyntheticPicture> scene(8, dark);
    scene.push_back(half_bright);
    m_backend.describe(kFirst.node, { .sizes = { { 64, 48 } }, .pictures = scene });
    HeldWriter writer;
    CaptureCamera camera(m_settings, writer);
    // Declared after the camera and so destroyed before it. If an ASSERT leaves the test early,
    // the writer is released first and the camera is not torn down with its processor still stuck
    // in a write.
    struct Release {
        HeldWriter& writer;
        ~Release() { writer.release(); }
    } release_at_the_end { writer };
    camera.SetDetect(true);
    ASSERT_TRUE(camera.running());
    ASSERT_TRUE(writer.wait_entered()) << "a picture is being stored";
    const auto held = camera.counts();

    std::vector<uint8_t> pixels(64 * 48 * 3, 99);
    // Called on the test's own thread while the capture side is held in the writer. It has to
    // return without waiting, since release() comes only afterwards.
    camera.ProcessCapturedFrame({ 64, 48, 64 * 3, pixels });
    EXPECT_EQ(camera.counts().processed, held.processed) << "the processor was busy";
    writer.release();
    EXPECT_TRUE(eventually([&] { return camera.counts().processed > held.processed; }));
}

TEST_F(CaptureCameraTest, FramesAreCopiedUprightTurnedAndWithoutPadding)
{
    struct Case {
        int width, height;
        size_t padding;
        bool rotate;
    };
    const Case cases[] = {
        { 6, 4, 0, true }, { 5, 3, 0, true }, { 7, 1, 0, true }, // even, odd, one row
        { 161, 120, 0, false }, { 161, 121, 7, false }, { 6, 5, 5, true }, // padded rows
    };
    watch();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " padding " + std::to_string(c.padding)
            + (c.rotate ? " turned" : ""));
        // Every pixel its own value.
        platform::SyntheticPicture picture { { c.width, c.height }, {} };
        // The byte takes all 256 values before it repeats, because 7 is odd, so a picture shifted
        // by a pixel or a row does not match.
        for (int i = 0; i < c.width * c.height * 3; ++i)
            picture.pixels.push_back(uint8_t(i * 7 + 3));
        m_backend.describe(kFirst.node, { .sizes = { { c.width, c.height } }, .row_padding = c.padding, .pictures = { picture } });
        m_settings.SetRotate180(c.rotate ? 1 : 0);
        // Each round has its own camera, so published() with its default of 0 waits for a frame of
        // this round.
        CaptureCamera camera(m_settings);
        camera.SetPreview(true);
        ASSERT_TRUE(camera.running());
        Frame frame = published(camera);
        ASSERT_EQ(frame.width, c.width);
        ASSERT_EQ(frame.height, c.height);
        // A picture of one row is expected unturned even with rotation on, as in the 7x1 case. In
        // the 6x4 case pixel 0,0 must come from device pixel 5,3.
        const bool turned = c.rotate && c.height > 1;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                // Device row y (top-down) is layout row height-1-y; a turn
                // swaps rows and runs them the other way.
                int device_x = turned ? c.width - 1 - x : x;
                int device_y = turned ? c.height - 1 - y : y;
                const uint8_t* expected = picture.pixels.data() + (size_t(device_y) * size_t(c.width) + size_t(device_x)) * 3;
                const uint8_t* got = frame.row(c.height - 1 - y) + size_t(x) * 3;
                ASSERT_TRUE(std::equal(got, got + 3, expected)) << "pixel " << x << "," << y;
            }
    }
}

// ---- On the V4L2 back-end over the scripted driver ----

class CaptureCameraOnV4l2 : public CaptureCameraTest {
protected:
    void use(testing::ScriptedV4l2Device& scripted)
    {
        // No camera may be using the previous back-end here: the assignment destroys it before the
        // hook moves to the new one.
        m_v4l2 = std::make_unique<platform::V4l2CaptureBackend>(scripted);
        platform::set_capture_backend(m_v4l2.get());
    }
    std::unique_ptr<platform::V4l2CaptureBackend> m_v4l2;
};

TEST_F(CaptureCameraOnV4l2, TheCameraAsksForItsFormatRateAndInput)
{
    testing::ScriptedV4l2Device scripted({ .formats = { testing::kFourccYuyv, testing::kFourccMjpeg },
        .sizes = { { 640, 480 }, { 320, 240 } },
        .inputs = { { 0, true, "Television" }, { 1, false, "Composite \xC3\xA9" } } });
    use(scripted);
    m_settings.SetFrameRect({ 0, 0, 320, 240 });
    m_settings.SetFramesPerSecond(10);
    m_settings.SetVideoInput(1);
    watch();
    CaptureCamera camera(m_settings);
    camera.SetPreview(true);
    ASSERT_TRUE(camera.running());
    auto record = scripted.record();
    EXPECT_EQ(record.size, (CaptureSize { 320, 240 }));
    EXPECT_EQ(record.interval, (platform::FrameInterval { 1, 10 }));
    EXPECT_EQ(record.input, 1) << "the record's input routed";
    // The tuner input is listed under a fixed name instead of the driver's, and the two UTF-8
    // bytes of the accented letter become the single byte E9.
    EXPECT_EQ(camera.VideoInputNames(), (std::vector<std::string> { "Video Tuner", "Composite \xE9" }));

    Frame frame = published(camera);
    EXPECT_EQ(frame.width, 320);
    testing::expect_test_pattern(TopDown { frame }, 320, 240, 12);

    camera.SelectVideoInput(0);
    EXPECT_EQ(scripted.record().input, 0);
    EXPECT_EQ(camera.record().VideoInput, 0);
    camera.ChangeFrameRate(4);
    EXPECT_EQ(scripted.record().interval, (platform::FrameInterval { 1, 4 }));
    EXPECT_TRUE(camera.running());
    EXPECT_EQ(camera.Check(), 1);
    EXPECT_TRUE(camera.HasDeviceDialogs() == false);
}

TEST_F(CaptureCameraOnV4l2, EachFailingStepWritesItsLine)
{
    struct Case {
        const char* what;
        unsigned long request; // 0: the node cannot be opened
        int error;
        const char* line;
        bool runs;
    };
    // A refused rate and a failing stream-off are only logged and the camera runs; the other
    // failures go through all ten tries and leave it stopped.
    const Case cases[] = {
        { "no node", 0, ENOENT, "Error 2: Cannot create video capture filter", false },
        { "busy", VIDIOC_S_FMT, EBUSY,
            "Could not connect capture pin #2 to grabber,Is the capture device being used by another application?", false },
        { "busy buffers", VIDIOC_REQBUFS, EBUSY,
            "Could not connect capture pin #2 to grabber,Is the capture device being used by another application?", false },
        { "rate refused", VIDIOC_S_PARM, EINVAL, "16: Cannot set frame rate for capture", true },
        { "stream on", VIDIOC_STREAMON, EIO, "Error 5: Cannot start graph", false },
        { "stream off", VIDIOC_STREAMOFF, EIO, "Error 5: Cannot stop graph", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScriptedV4l2Script script;
        if (c.request == 0)
            script.open_error = c.error;
        else
            script.refuse[c.request] = c.error;
        testing::ScriptedV4l2Device scripted(script);
        use(scripted);
        // Only the cases that exhaust their tries need the fake clock, to skip the pauses between
        // them; the others run on the real one.
        std::optional<platform::FakeClock> clock;
        if (!c.runs) {
            clock.emplace();
            platform::set_clock_for_testing(&*clock);
        }
        {
            // The inner scope ends the camera before the clock is taken away and the log is read.
            CaptureCamera camera(m_settings);
            camera.SetPreview(true);
            EXPECT_EQ(camera.running(), c.runs);
            // Stopping is what makes the stream-off case write its line.
            camera.SetPreview(false);
        }
        platform::set_clock_for_testing(nullptr);
        const std::string log = errors();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (!c.runs) {
            EXPECT_NE(log.find("10 trys to connect to device Synthetic camera"), std::string::npos);
        }
        // Removed so that the next round finds only its own lines; the two busy cases expect the
        // same text and the second could otherwise pass on the first one's log.
        std::remove((platform::machine().install_root + "/Data/Error.log").c_str());
    }
}

TEST_F(CaptureCameraOnV4l2, ARefusedSizeKeepsTheDevicesOwnInTheRecord)
{
    testing::ScriptedV4l2Device scripted({ .sizes = { { 640, 480 } } });
    use(scripted);
    m_settings.SetFrameRect({ 0, 0, 320, 240 });
    CaptureCamera camera(m_settings);
    // The device keeps its own size, whatever is asked.
    scripted.refuse(VIDIOC_S_FMT, EINVAL);
    camera.SetPreview(true);
    // EINVAL on this request costs only the wanted size, whereas EBUSY on the same request counts
    // as a failed connection.
    ASSERT_TRUE(camera.running());
    EXPECT_NE(errors().find("16: Cannot set capture size"), std::string::npos);
    EXPECT_EQ(frame_size_of(camera.record()), (CaptureSize { 640, 480 }));
}

} // namespace
} // namespace kov
