/*
 * Checks the V4L2 and the synthetic capture back-ends through the CaptureDevice interface they
 * share: open, choose input, size and interval, start with a frame handler, stop. The V4L2 tests
 * put a ScriptedV4l2Device beneath V4l2CaptureBackend; its script sets formats, sizes and
 * refusals, and its record shows what was asked of it. The synthetic tests write device, scene and
 * picture files on a test machine and open nodes through capture_backend(). Frames go to a
 * FrameCollector, which the tests wait on before they stop the device and look at what was kept.
 * The last test checks which back-end capture_backend() picks.
 */
#include "platform/clock.h"
#include "platform/jpeg_codec.h"
#include "platform/video_capture.h"

#include "tests/support/captured_frames.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/scripted_v4l2_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <linux/videodev2.h>
#include <sys/stat.h>

using namespace kov::platform;
using kov::testing::expect_test_pattern;
using kov::testing::FrameCollector;
using kov::testing::kFourccBgr24;
using kov::testing::kFourccMjpeg;
using kov::testing::kFourccYuyv;
using kov::testing::KeptFrame;
using kov::testing::ScriptedV4l2Device;
using kov::testing::ScriptedV4l2Script;

namespace {

const VideoDevice kNode { "/dev/video0", "Scripted camera", "" };
// Fast frames, so that a test waits little for the few it looks at.
constexpr FrameInterval kQuick { 1, 100 };

// The back-end is a local and gone on return, so the device has to work without it, on `scripted`
// alone. Callers declare `scripted` before the device, so that it is destroyed after it. A failed
// open is only recorded here; callers assert that the pointer is set before they use it.
std::unique_ptr<CaptureDevice> open_scripted(ScriptedV4l2Device& scripted)
{
    V4l2CaptureBackend backend(scripted);
    std::unique_ptr<CaptureDevice> device;
    CaptureStatus opened = backend.open(kNode, device);
    // failure() is read only when the status is a failure; the empty text stands in for it
    // otherwise.
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.failure().what);
    return device;
}

// One whole run: set the quick interval, start, wait, stop, and only then fetch the frames, when
// no more arrive. Frames keep coming between the wait and the stop, so the result may hold more
// than `count`; after a timeout it may hold fewer, which is why callers check the size before
// indexing.
std::vector<KeptFrame> stream(CaptureDevice& device, size_t count)
{
    FrameCollector collector;
    EXPECT_TRUE(device.set_frame_interval(kQuick).ok());
    CaptureStatus started = device.start(collector.handler());
    EXPECT_TRUE(started.ok()) << (started ? "" : started.failure().what);
    EXPECT_TRUE(collector.wait_for(count));
    EXPECT_TRUE(device.stop().ok());
    return collector.frames();
}

// One row of the format test. `name` becomes part of the test's name, `format` is the only one the
// scripted device offers, and `tolerance` is how far a pixel may be from the pattern.
struct FormatCase {
    const char* name;
    uint32_t format;
    int tolerance; // YUYV's shared chroma and JPEG's rounding
};

class CaptureFormats : public ::testing::TestWithParam<FormatCase> { };

} // namespace

// The device offers a single format, so the capture code cannot pick an easier one and must turn
// this one into BGR24 itself. The record at the end confirms that the driver was really set to it.
TEST_P(CaptureFormats, EachDeviceFormatComesOutAsUprightBgr24)
{
    ScriptedV4l2Device scripted({ .formats = { GetParam().format }, .sizes = { { 320, 240 } } });
    auto device = open_scripted(scripted);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->formats(), std::vector<uint32_t> { GetParam().format });
    auto frames = stream(*device, 3);
    ASSERT_GE(frames.size(), 3u);
    for (const KeptFrame& frame : frames) {
        ASSERT_EQ(frame.width, 320);
        ASSERT_EQ(frame.height, 240);
        // A line may be longer than its 960 pixel bytes (320 x 3), as rows can be padded, but
        // never shorter.
        EXPECT_GE(frame.bytes_per_line, 320u * 3);
        expect_test_pattern(frame, 320, 240, GetParam().tolerance);
    }
    EXPECT_EQ(scripted.record().pixel_format, GetParam().format);
}

// BGR24 needs no conversion and so must match exactly, with tolerance 0. The last argument names
// each case by its format instead of its index; gtest wants such names unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(V4l2, CaptureFormats,
    ::testing::Values(FormatCase { "Yuyv", kFourccYuyv, 12 }, FormatCase { "Mjpeg", kFourccMjpeg, 12 },
        FormatCase { "Bgr24", kFourccBgr24, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

// The nearer size is listed second, so taking the first entry would fail. Asked for 352 x 288, 320
// x 240 is off by 32 and 48, while 1280 x 720 is off by 928 and 432.
TEST(V4l2Capture, TheDeviceSettlesOnTheNearestSizeItHas)
{
    ScriptedV4l2Device scripted({ .sizes = { { 1280, 720 }, { 320, 240 } } });
    auto device = open_scripted(scripted);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->size(), (CaptureSize { 1280, 720 })) << "its own size at first";
    ASSERT_TRUE(device->set_size({ 352, 288 }).ok());
    EXPECT_EQ(device->size(), (CaptureSize { 320, 240 }));
    // The device's own answer, the driver's record and the frames must all agree on the size; a
    // stale value in one of them would show here.
    EXPECT_EQ(scripted.record().size, (CaptureSize { 320, 240 }));
    auto frames = stream(*device, 1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].width, 320);
    EXPECT_EQ(frames[0].height, 240);
}

// A line has 161 x 3 = 483 pixel bytes and 13 of padding, 496 in all. Code that stepped by 483
// would shift each line against the one before, and the exact pattern check would catch it. The
// odd width and height keep the sizes from being round by chance.
TEST(V4l2Capture, PaddedBgr24RowsKeepTheirLineLength)
{
    ScriptedV4l2Device scripted({ .formats = { kFourccBgr24 }, .sizes = { { 161, 121 } }, .row_padding = 13 });
    auto device = open_scripted(scripted);
    ASSERT_TRUE(device);
    auto frames = stream(*device, 1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].bytes_per_line, 161u * 3 + 13);
    expect_test_pattern(frames[0], 161, 121, 0);
}

// The listed inputs are 0 and 1, so 2 is the first index that does not exist. The refusal must
// carry both the step and the driver's errno.
TEST(V4l2Capture, InputsAreListedAndChosen)
{
    ScriptedV4l2Device scripted({ .inputs = { { 0, true, "Television" }, { 1, false, "Composite1" } } });
    auto device = open_scripted(scripted);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->inputs(), (std::vector<CaptureInput> { { 0, true, "Television" }, { 1, false, "Composite1" } }));
    ASSERT_TRUE(device->select_input(1).ok());
    EXPECT_EQ(scripted.record().input, 1);
    CaptureStatus missing = device->select_input(2);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().step, CaptureStep::Input);
    EXPECT_EQ(missing.failure().error, EINVAL);
}

// The interval is a fraction of a second, so { 1, 5 } is a fifth of a second. It is checked in the
// driver's record and in the device's own answer. The refusal is set up only afterwards, so that
// the first request can succeed.
TEST(V4l2Capture, TheFrameIntervalIsAskedForAndARefusalReported)
{
    ScriptedV4l2Device scripted;
    auto device = open_scripted(scripted);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->set_frame_interval({ 1, 5 }).ok());
    EXPECT_EQ(scripted.record().interval, (FrameInterval { 1, 5 }));
    EXPECT_EQ(device->frame_interval(), (FrameInterval { 1, 5 }));

    scripted.refuse(VIDIOC_S_PARM, EINVAL);
    CaptureStatus refused = device->set_frame_interval({ 1, 30 });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().step, CaptureStep::FrameInterval);
    EXPECT_EQ(refused.failure().error, EINVAL);
}

// Waiting for 12 frames with four buffers makes each buffer go round about three times, so a
// buffer that was not queued again would stall the stream.
TEST(V4l2Capture, StreamingQueuesEveryBufferAgainAndGivesEverythingBack)
{
    ScriptedV4l2Device scripted;
    {
        auto device = open_scripted(scripted);
        ASSERT_TRUE(device);
        auto frames = stream(*device, 12);
        ASSERT_GE(frames.size(), 12u);
        EXPECT_FALSE(device->streaming());
        // A copy taken after the first stream alone, so the counts of one start and one stop are
        // not mixed with those of the second stream.
        auto record = scripted.record();
        EXPECT_EQ(record.stream_ons, 1);
        EXPECT_EQ(record.stream_offs, 1);
        EXPECT_GE(record.dequeued, 12) << "more frames than buffers: each went back to the driver";
        // With 12 frames dequeued, 16 buffers must have been queued: 4 at the start and 12 again.
        // The last frame before the stop counts too.
        EXPECT_EQ(record.queued, record.dequeued + 4) << "four buffers queued at the start, each dequeued one again";
        EXPECT_EQ(record.mapped, 4);
        EXPECT_EQ(record.unmapped, 4);
        // A second stream on the same device.
        EXPECT_GE(stream(*device, 2).size(), 2u);
    }
    auto record = scripted.record();
    EXPECT_EQ(record.stream_ons, 2);
    EXPECT_EQ(record.opened, record.closed);
}

// Runs each case on a fresh scripted device that refuses one request, and checks the step and
// errno reported. EBUSY is named Busy at both the format and the buffers, while ENOMEM from the
// same buffer request is named Buffers, so the step depends on the errno as well as on the
// request.
TEST(V4l2Capture, EachFailureNamesItsStepAndErrno)
{
    struct Case {
        const char* what;
        unsigned long request; // 0: the node cannot be opened
        int error;
        CaptureStep step;
        bool at_open; // else at start (or, for STREAMOFF, at stop)
    };
    const Case cases[] = {
        { "no such node", 0, ENOENT, CaptureStep::Open, true },
        { "not a V4L2 device", VIDIOC_QUERYCAP, ENOTTY, CaptureStep::Open, true },
        { "busy at the format", VIDIOC_S_FMT, EBUSY, CaptureStep::Busy, true },
        { "busy at the buffers", VIDIOC_REQBUFS, EBUSY, CaptureStep::Busy, false },
        { "no buffers", VIDIOC_REQBUFS, ENOMEM, CaptureStep::Buffers, false },
        { "stream on", VIDIOC_STREAMON, EIO, CaptureStep::StreamOn, false },
        { "stream off", VIDIOC_STREAMOFF, EIO, CaptureStep::StreamOff, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedV4l2Script script;
        // Request 0 stands for opening the node, which is no ioctl and has its own field in the
        // script.
        if (c.request == 0)
            script.open_error = c.error;
        else
            script.refuse[c.request] = c.error;
        ScriptedV4l2Device scripted(script);
        V4l2CaptureBackend backend(scripted);
        std::unique_ptr<CaptureDevice> device;
        CaptureStatus opened = backend.open(kNode, device);
        // Holds the status of the step that should fail. It begins as the result of opening and is
        // replaced by that of start() or stop() when the case fails later.
        CaptureStatus failed = opened;
        if (!c.at_open) {
            ASSERT_TRUE(opened.ok());
            ASSERT_TRUE(device->set_frame_interval(kQuick).ok());
            FrameCollector collector;
            failed = device->start(collector.handler());
            // STREAMOFF can fail only after a good start, so this case must first stream. The
            // device counts as stopped even though the driver refused.
            if (c.step == CaptureStep::StreamOff) {
                ASSERT_TRUE(failed.ok());
                failed = device->stop();
                EXPECT_FALSE(device->streaming());
            }
        }
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.failure().step, c.step);
        EXPECT_EQ(failed.failure().error, c.error);
        // The device still exists here, so the unmapping has to come from the failed start or from
        // stop(), not from the destructor. Cases that fail before buffers are mapped compare 0
        // with 0.
        auto record = scripted.record();
        EXPECT_EQ(record.mapped, record.unmapped) << "what was mapped is given back";
    }
}

// The refusal is set after opening because opening itself sends VIDIOC_S_FMT, as the table of
// failures above shows. Here the failed request came from set_size, so the step is Size. Streaming
// afterwards shows that the old size is still in use and not merely still reported.
TEST(V4l2Capture, ARefusedSizeIsReportedAndTheDeviceKeepsItsOwn)
{
    ScriptedV4l2Device scripted({ .sizes = { { 640, 480 } } });
    auto device = open_scripted(scripted);
    ASSERT_TRUE(device);
    scripted.refuse(VIDIOC_S_FMT, EINVAL);
    CaptureStatus refused = device->set_size({ 320, 240 });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().step, CaptureStep::Size);
    EXPECT_EQ(refused.failure().error, EINVAL);
    EXPECT_EQ(device->size(), (CaptureSize { 640, 480 }));
    auto frames = stream(*device, 1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].width, 640);
}

// ---- The synthetic back-end on a test machine ----

namespace {

// A test machine whose profile names a device list and a scene folder, so that capture_backend()
// gives the synthetic back-end. A test first writes pictures, then a scene that names them, then
// opens the node.
class SyntheticCapture : public kov::testing::MachineTest {
protected:
    // The base class comes first, since machine() is needed for the paths. The profile is written
    // last, when the files it names exist.
    void SetUp() override
    {
        MachineTest::SetUp();
        std::string devices = machine().root() + "/devices";
        m_scenes = machine().root() + "/scenes";
        ASSERT_EQ(::mkdir(m_scenes.c_str(), 0755), 0);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the profile points to it.
        std::ofstream(devices) << "capture /dev/video0 Scene camera\ncapture /dev/video1 Pattern camera\n";
        machine().write_profile("video_devices = " + devices + "\nvideo_scenes = " + m_scenes + "\n");
    }

    // A picture of one flat colour with a darker square at `offset`, stored
    // as a JPEG in the scene folder; returns the decoded picture.
    Frame write_picture(const std::string& name, uint8_t shade, int offset)
    {
        Frame frame = Frame::black(160, 120);
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                // The square covers 40 columns from `offset` and rows 40 to 79. In a picture of
                // 120 rows that band is its own mirror image, so only the offset tells two
                // pictures apart.
                bool square = x >= offset && x < offset + 40 && y >= 40 && y < 80;
                uint8_t* pixel = frame.row(y) + size_t(x) * 3;
                // In blue, green, red order the square is 20, 40, 200. Around it a shade of 200
                // gives 200, 55, 90.
                pixel[0] = square ? 20 : shade;
                pixel[1] = square ? 40 : uint8_t(255 - shade);
                pixel[2] = square ? 200 : 90;
            }
        // JPEG loses detail, so the drawn frame would not match what the device plays. The caller
        // gets the picture decoded from the same bytes that are stored in the file.
        auto bytes = encode_jpeg(frame, 95);
        EXPECT_TRUE(bytes.ok());
        std::ofstream(m_scenes + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        return decode_jpeg(*bytes)->frame;
    }

    // Sets what /dev/video0 plays: one picture name on each line, or directives that begin with a
    // colon. May be called while the device is streaming.
    void write_scene(const std::string& text)
    {
        // Written beside and renamed, as a test switches scenes under a running device.
        std::ofstream(m_scenes + "/video0.new") << text;
        // The temporary stream above has closed the new file by now, so its text is complete. A
        // rename within one folder replaces the old scene in one step, so a reader finds either
        // the old text or the new one, never half of it.
        ASSERT_EQ(std::rename((m_scenes + "/video0.new").c_str(), (m_scenes + "/video0").c_str()), 0);
    }

    // Opens through capture_backend(), so the machine's profile decides which back-end answers. A
    // failure is not recorded as a test failure; pass `status` to look at it.
    std::unique_ptr<CaptureDevice> open(const VideoDevice& device, CaptureStatus* status = nullptr)
    {
        std::unique_ptr<CaptureDevice> opened;
        CaptureStatus result = capture_backend().open(device, opened);
        if (status)
            *status = result;
        return opened;
    }

    // Whether a kept frame (top-down) is close to a decoded picture (bottom-up).
    static bool shows(const KeptFrame& frame, const Frame& picture)
    {
        if (frame.width != picture.width || frame.height != picture.height)
            return false;
        // A sample of the pixels is enough to tell the pictures apart: for 160 x 120 it is 18
        // lines by 32 columns, or 576 points. The 40-pixel square is wide enough to be hit many
        // times.
        for (int y = 0; y < frame.height; y += 7)
            for (int x = 0; x < frame.width; x += 5) {
                const uint8_t* expected = picture.row(picture.height - 1 - y) + size_t(x) * 3;
                if (!kov::testing::near(frame.at(x, y), { expected[0], expected[1], expected[2] }, 2))
                    return false;
            }
        return true;
    }

private:
    std::string m_scenes;
};

// write_scene writes the scene file named video0, so this node has a scene, while /dev/video1
// below is listed without one.
const VideoDevice kSceneNode { "/dev/video0", "Scene camera", "" };
const VideoDevice kPatternNode { "/dev/video1", "Pattern camera", "" };

} // namespace

// Runs on a fake clock, so the spacing of the frames can be checked exactly instead of within some
// margin.
TEST_F(SyntheticCapture, AScenesPicturesComeInTurnAtTheFrameRateAsked)
{
    Frame left = write_picture("left.jpg", 200, 10);
    Frame right = write_picture("right.jpg", 200, 100);
    write_scene("left.jpg\nright.jpg\n");
    FakeClock clock;
    // Installed before the device is opened and started, so that the whole stream is timed by it.
    set_clock_for_testing(&clock);

    std::vector<SteadyTime> times;
    std::mutex mutex;
    FrameCollector collector;
    auto keep = collector.handler();
    auto device = open(kSceneNode);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->size(), (CaptureSize { 160, 120 })) << "the size of its pictures";
    ASSERT_TRUE(device->set_frame_interval({ 1, 5 }).ok());
    ASSERT_TRUE(device->start([&](const CaptureFrame& frame) {
                     {
                         std::lock_guard lock(mutex);
                         times.push_back(clock.steady_now());
                     }
                     // The time is stored before the frame is handed on, so once the collector has
                     // counted four frames, `times` holds at least four entries as well.
                     keep(frame);
                 }).ok());
    EXPECT_TRUE(collector.wait_for(4));
    ASSERT_TRUE(device->stop().ok());
    // Put back only after stop(), when no more frames are timed by it, and before the local clock
    // goes away.
    set_clock_for_testing(nullptr);

    // The stream has stopped, so `times` is read below without the mutex. Frames 0 and 2 must show
    // `left`, and 1 and 3 `right`; the scene starts again after its last picture.
    auto frames = collector.frames();
    ASSERT_GE(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(shows(frames[i], i % 2 == 0 ? left : right)) << "frame " << i;
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(times[i] - times[i - 1], Millis(200)) << "1/5 s apart on the clock";
}

// The two pictures differ only in where the square stands, at column 10 or 100, so a match tells
// which scene is playing.
TEST_F(SyntheticCapture, RewritingTheSceneFileSwitchesWhatItPlays)
{
    Frame still = write_picture("still.jpg", 60, 10);
    Frame moved = write_picture("moved.jpg", 60, 100);
    write_scene("still.jpg\n");
    auto device = open(kSceneNode);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->set_frame_interval(kQuick).ok());
    FrameCollector collector;
    ASSERT_TRUE(device->start(collector.handler()).ok());
    // Two frames must have arrived from the first scene before it is replaced; otherwise the check
    // of the first frame at the end could meet the new scene.
    ASSERT_TRUE(collector.wait_for(2));
    write_scene("moved.jpg\nstill.jpg\n");
    // The new scene plays both pictures in turn, so the latest frame shows `moved` only part of
    // the time; the check is repeated until it does.
    EXPECT_TRUE(kov::testing::eventually([&] {
        auto frames = collector.frames();
        return !frames.empty() && shows(frames.back(), moved);
    }));
    ASSERT_TRUE(device->stop().ok());
    auto frames = collector.frames();
    EXPECT_TRUE(shows(frames.front(), still));
}

// With no scene file the node falls back to 640 x 480 and unpadded lines of 1920 bytes. The
// pattern is checked with tolerance 0, as for BGR24 from the scripted device.
TEST_F(SyntheticCapture, ANodeWithoutASceneShowsTheTestPatternAsV4l2Would)
{
    auto device = open(kPatternNode);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->size(), (CaptureSize { 640, 480 }));
    auto frames = stream(*device, 2);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].bytes_per_line, 640u * 3);
    expect_test_pattern(frames[0], 640, 480, 0);
}

// Scene lines that begin with a colon are directives, not pictures. The first scene makes opening
// fail with EBUSY; the second is written before the next open and sets a size without any picture,
// then refuses to change it.
TEST_F(SyntheticCapture, ABusyDeviceAndARefusedSizeFailAsTheSceneSays)
{
    write_scene(":busy\n");
    CaptureStatus status;
    EXPECT_FALSE(open(kSceneNode, &status));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().step, CaptureStep::Busy);
    EXPECT_EQ(status.failure().error, EBUSY);

    write_scene(":size 1280x720\n:refuse-size\n");
    auto device = open(kSceneNode);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->size(), (CaptureSize { 1280, 720 }));
    CaptureStatus refused = device->set_size({ 640, 480 });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().step, CaptureStep::Size);
    EXPECT_EQ(refused.failure().error, EINVAL);
}

// ---- Which back-end ----

TEST(CaptureBackendChoice, InstalledThenDescribedThenV4l2)
{
    // `installed` means a back-end set in the process, `described` a profile with a video_devices
    // entry, and `expected` the kind that must win.
    struct Case {
        const char* what;
        bool installed;
        bool described;
        const char* expected;
    };
    const Case cases[] = {
        { "installed wins over a description", true, true, "installed" },
        { "installed on a machine without one", true, false, "installed" },
        { "a described machine", false, true, "synthetic" },
        { "the machine's own devices", false, false, "v4l2" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file named here does not exist, so the entry in the profile alone must decide the
        // choice.
        kov::testing::TestMachine machine(c.described ? "video_devices = /nonexistent/devices\n" : "");
        SyntheticCaptureBackend installed;
        if (c.installed)
            set_capture_backend(&installed);
        // The choice is made while the back-end is installed. It is taken out at once, so that the
        // next case starts without it and nothing points to the local object after this round.
        CaptureBackend& chosen = capture_backend();
        set_capture_backend(nullptr);
        // The address is compared first because the installed object is itself a
        // SyntheticCaptureBackend; by type alone it would be called "synthetic".
        std::string kind = &chosen == &installed                            ? "installed"
            : dynamic_cast<SyntheticCaptureBackend*>(&chosen) != nullptr ? "synthetic"
            : dynamic_cast<V4l2CaptureBackend*>(&chosen) != nullptr      ? "v4l2"
                                                                           : "?";
        EXPECT_EQ(kind, c.expected);
    }
}
