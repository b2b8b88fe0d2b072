/*
 * Checks the shared memory through which LiveFramePublisher hands a camera's frames and comments
 * to readers in other processes. In the first test a helper process prints a line per frame, which
 * is compared with what was published; the other tests map the buffers themselves or have the
 * helper try to open them. They cover the order of the events, what a publication leaves of an
 * earlier one, who may open the buffers, and what is refused.
 */
#include "camera/live_frame_buffers.h"
#include "camera/tests/frame_fingerprint.h"
#include "platform/named_event.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

namespace {

class LiveFrameBuffers : public MachineTest { };

// A frame of varied bytes, padding zero as decoders leave it.
Frame patterned(int width, int height, uint32_t seed)
{
    Frame frame = Frame::black(width, height);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * 3; ++i) {
            // The multiplication wraps at 32 bits, which is well defined for unsigned values, and
            // the seed runs on from row to row. The top byte is used because the low bits of such
            // a generator repeat after short cycles.
            seed = seed * 1664525u + 1013904223u;
            frame.row(y)[i] = uint8_t(seed >> 24);
        }
    }
    return frame;
}

bool event_exists(const std::string& name)
{
    // OpenExisting keeps the check from creating the event it looks for. An error other than
    // NotFound fails the test, so that it cannot pass for an absent event.
    auto event = NamedEvent::open(name, OpenMode::OpenExisting);
    if (!event) {
        EXPECT_EQ(event.error().code, ErrorCode::NotFound) << event.error().message;
    }
    return bool(event);
}

std::span<const uint8_t> as_bytes(std::span<const std::byte> bytes)
{
    return { reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() };
}

} // namespace

TEST_F(LiveFrameBuffers, AReaderInAnotherProcessGetsEachFrameAndCommentAfterThePreviewThenTheLiveEvent)
{
    struct Publication {
        Frame frame;
        std::optional<std::string> comment;
        std::string comment_seen;
    };
    std::vector<Publication> publications;
    publications.push_back({ patterned(352, 288, 1), "picture one", "picture one" });
    publications.push_back({ patterned(321, 241, 2), std::nullopt, "picture one" }); // a frame without a comment keeps the last
    // 800 x 600 x 3 bytes and the 44-byte header fill the frame buffer's 1440044 bytes exactly. Of
    // the 3000 characters 2047 arrive, as the 2048-byte comment buffer needs one byte for the
    // ending zero.
    publications.push_back({ patterned(800, 600, 3), std::string(3000, 'x'), std::string(2047, 'x') });
    // An empty comment clears the last one, unlike a missing comment.
    publications.push_back({ patterned(1, 1, 4), "", "" });
    // Many small frames, so that a live event set before the preview event
    // would be seen by the reader, which watches without sleeping.
    for (int i = 0; i < 64; ++i)
        publications.push_back({ patterned(16 + i, 12, 5 + i), "frame " + std::to_string(i), "frame " + std::to_string(i) });

    auto reader = ChildProcess::start(helper_path("live_frame_reader"), { "read", "3", std::to_string(publications.size()) });
    // The reader must be watching before the first frame is published. Waiting for its line after
    // each publication then keeps the next frame from overwriting one it has not read.
    ASSERT_EQ(reader.read_line(), "ready");

    LiveFramePublisher publisher(3);
    for (const auto& publication : publications) {
        const Frame& frame = publication.frame;
        auto published = publication.comment ? publisher.PublishFrame(frame, *publication.comment) : publisher.PublishFrame(frame);
        ASSERT_TRUE(published) << published.error().message;
        EXPECT_EQ(reader.read_line(),
            "frame " + std::to_string(frame.width) + " " + std::to_string(frame.height) + " " + frame_fingerprint(frame) + " preview-first "
                + publication.comment_seen);
    }
    EXPECT_EQ(reader.wait(), 0);
}

TEST_F(LiveFrameBuffers, WithNoReaderEachPublicationStillCopiesTheFrameAndLeavesNoEventBehind)
{
    LiveFramePublisher publisher(0);
    Frame large = patterned(800, 600, 11);
    Frame small = patterned(352, 288, 12);
    // The larger frame goes first so that the second shows how far a publication writes: 352 x 288
    // takes 304128 bytes of pixels, and what lies beyond them must still be the larger frame's.
    ASSERT_TRUE(publisher.PublishFrame(large));
    EXPECT_FALSE(event_exists(preview_window_event_name(0)));
    EXPECT_FALSE(event_exists(live_window_event_name(0)));
    ASSERT_TRUE(publisher.PublishFrame(small));
    EXPECT_FALSE(event_exists(preview_window_event_name(0)));
    EXPECT_FALSE(event_exists(live_window_event_name(0)));

    auto mapping = SharedMapping::open(camera_frame_buffer_name(0), OpenMode::OpenExisting, 0, Access::ReadOnly);
    ASSERT_TRUE(mapping) << mapping.error().message;
    ASSERT_EQ(mapping->size(), 1440044u);
    auto bytes = as_bytes(mapping->bytes());
    auto header = encode_frame_bitmap_header(352, 288);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    size_t small_size = frame_size(352, 288);
    EXPECT_TRUE(std::equal(small.pixels.begin(), small.pixels.end(), bytes.begin() + 44));
    // The rest of the buffer keeps the older, larger frame.
    EXPECT_TRUE(std::equal(large.pixels.begin() + ptrdiff_t(small_size), large.pixels.end(), bytes.begin() + 44 + ptrdiff_t(small_size)));

    // A local camera's comment buffer holds only zeros.
    auto comment = SharedMapping::open(camera_comment_buffer_name(0), OpenMode::OpenExisting, 0, Access::ReadOnly);
    ASSERT_TRUE(comment);
    ASSERT_EQ(comment->size(), 2048u);
    EXPECT_TRUE(std::all_of(comment->bytes().begin(), comment->bytes().end(), [](std::byte b) { return b == std::byte { 0 }; }));
}

TEST_F(LiveFrameBuffers, OnlyRootMayMapTheBuffers)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to start a reader as another user";
    LiveFramePublisher publisher(5);
    ASSERT_TRUE(publisher.PublishFrame(patterned(64, 48, 21)));

    // This run as root shows that both buffers exist, so the denial below comes from the identity.
    // The helper exits with 0 either way and tells the result in its output.
    EXPECT_EQ(run_helper("live_frame_reader", { "open", "5" }), std::make_pair(0, std::string("frame opened\ncomment opened\n")));
    EXPECT_EQ(run_helper("live_frame_reader", { "open", "5" }, Identity { 5001, 5001, {} }),
        std::make_pair(0, std::string("frame denied\ncomment denied\n")));
}

TEST_F(LiveFrameBuffers, FramesAndBuffersThatDoNotFitAreRefusedWithoutWritingPastThem)
{
    Frame frame = patterned(64, 48, 31);
    // The constructor does not report an unusable camera number; the error comes with the
    // publication.
    EXPECT_EQ(LiveFramePublisher(32).PublishFrame(frame).error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(LiveFramePublisher(-1).PublishFrame(frame).error().code, ErrorCode::InvalidArgument);

    LiveFramePublisher publisher(1);
    Frame too_wide = Frame::black(801, 600);
    EXPECT_EQ(publisher.PublishFrame(too_wide).error().code, ErrorCode::InvalidArgument);
    FrameView short_view { 64, 48, std::span<const uint8_t>(frame.pixels).first(frame.pixels.size() - 1) };
    EXPECT_EQ(publisher.PublishFrame(short_view).error().code, ErrorCode::InvalidArgument);

    // A buffer someone made too small is not used.
    auto squatter = SharedMapping::open(camera_frame_buffer_name(2), OpenMode::OpenOrCreate, 100, Access::ReadWrite, Grant::CreatorOnly);
    ASSERT_TRUE(squatter);
    auto refused = LiveFramePublisher(2).PublishFrame(frame);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);

    // A reader refuses a header that describes no frame that fits.
    ASSERT_TRUE(publisher.PublishFrame(frame));
    auto raw = SharedMapping::open(camera_frame_buffer_name(1), OpenMode::OpenExisting, 0, Access::ReadWrite);
    ASSERT_TRUE(raw);
    // All four bytes are alike, so the width reads as 2139062143 in either byte order. The frame
    // published just before was valid, which leaves the width as the only thing wrong. Opening the
    // buffer still succeeds, and read() is what refuses it.
    std::memset(raw->writable_bytes().data() + 4, 0x7F, 4); // a huge width
    auto buffer = CameraFrameBuffer::open(1, Access::ReadOnly);
    ASSERT_TRUE(buffer);
    Frame read_back;
    EXPECT_FALSE(buffer->read(read_back));
}
