/*
 * Answers the V4L2 calls of a capture back-end from a script held in memory. ioctl() checks the
 * refusals, then hands the request to answer(), which settles the format, allots buffers and moves
 * them through a queue; mmap() lends out the same vectors that DQBUF fills. poll() waits on the
 * condition variable that QBUF and STREAMON signal. One mutex guards script, record and stream
 * state; answer(), adjust() and fill() take no lock themselves. A client sets the format before
 * REQBUFS, and needs a running stream and a queued buffer before DQBUF.
 */
#include "tests/support/scripted_v4l2_device.h"

#include "platform/clock.h"
#include "platform/frame.h"
#include "platform/jpeg_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kov::testing {

namespace {

using platform::CaptureSize;
using platform::SyntheticPicture;

// REQBUFS cuts a larger count to this and writes back what it granted: asked for 20, it gives 8.
constexpr uint32_t kMaxBuffers = 8;
// Where QUERYBUF puts buffer n for mmap.
constexpr off_t kBufferOffsetStep = off_t(1) << 24;

uint8_t clip(int value) { return uint8_t(std::clamp(value, 0, 255)); }

// The inverse of libv4lconvert's YUYV conversion (full-range luma).
void to_yuv(const uint8_t* bgr, int& y, int& u, int& v)
{
    const int b = bgr[0], g = bgr[1], r = bgr[2];
    // The weights add up to 1000 and the 500 rounds to nearest, so grey stays grey: 200, 200, 200
    // gives y = 200 and u = v = 128.
    y = (299 * r + 587 * g + 114 * b + 500) / 1000;
    // Chroma is centred on 128. Pure blue has y = 29, so u = 128 + 226000 / 2031 = 239 and v = 128
    // - 29000 / 1500 = 109.
    u = 128 + (b - y) * 1000 / 2031;
    v = 128 + (r - y) * 1000 / 1500;
}

} // namespace

// Runs the first scripted format and size through adjust(), as S_FMT would, so that G_FMT has an
// answer from the start. The record's pixel_format stays 0 until a client sets a format itself.
ScriptedV4l2Device::ScriptedV4l2Device(ScriptedV4l2Script script)
    : m_script(std::move(script))
{
    // adjust() takes the front of the formats and dereferences the nearest of the sizes, both
    // undefined on an empty list.
    if (m_script.formats.empty())
        m_script.formats.push_back(kFourccYuyv);
    if (m_script.sizes.empty())
        m_script.sizes.push_back({ 640, 480 });
    v4l2_format initial {};
    initial.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    initial.fmt.pix.pixelformat = m_script.formats.front();
    initial.fmt.pix.width = uint32_t(m_script.sizes.front().width);
    initial.fmt.pix.height = uint32_t(m_script.sizes.front().height);
    adjust(&initial);
    m_format = initial.fmt.pix.pixelformat;
    m_size = { int(initial.fmt.pix.width), int(initial.fmt.pix.height) };
    m_bytes_per_line = initial.fmt.pix.bytesperline;
    m_image_size = initial.fmt.pix.sizeimage;
}

ScriptedV4l2Device::~ScriptedV4l2Device() = default;

ScriptedV4l2Device::Record ScriptedV4l2Device::record() const
{
    std::lock_guard lock(m_mutex);
    return m_record;
}

std::chrono::steady_clock::time_point ScriptedV4l2Device::last_dequeue() const
{
    std::lock_guard lock(m_mutex);
    return m_last_dequeue;
}

// Takes effect with the next ioctl(), which looks the request up afresh. An error of 0 lets the
// request through again.
void ScriptedV4l2Device::refuse(unsigned long request, int error)
{
    std::lock_guard lock(m_mutex);
    if (error == 0)
        m_script.refuse.erase(request);
    else
        m_script.refuse[request] = error;
}

int ScriptedV4l2Device::open(const std::string&, int)
{
    std::lock_guard lock(m_mutex);
    if (m_script.open_error != 0) {
        errno = m_script.open_error;
        return -1;
    }
    ++m_record.opened;
    // A real descriptor, so that whatever libv4lconvert asks of it itself
    // (fstat) gets a sound answer.
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

int ScriptedV4l2Device::close(int fd)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_record.closed;
    }
    return ::close(fd);
}

// Turns answer()'s result, 0 or a positive errno, into the system call's -1 with errno set. The
// lock is held throughout, so requests from several threads run one after the other.
int ScriptedV4l2Device::ioctl(int, unsigned long request, void* argument)
{
    std::lock_guard lock(m_mutex);
    // Comes before answer(), so a refused request changes neither state nor record: a refused
    // STREAMON leaves stream_ons as it was.
    if (auto refused = m_script.refuse.find(request); refused != m_script.refuse.end()) {
        errno = refused->second;
        return -1;
    }
    int error = answer(request, argument);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The nearest size offered, the format if offered (else the first), and the
// line and image sizes that go with them.
void ScriptedV4l2Device::adjust(void* argument) const
{
    // Rewrites the caller's structure and no member, which lets TRY_FMT share it with S_FMT.
    auto& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
    if (std::find(m_script.formats.begin(), m_script.formats.end(), pix.pixelformat) == m_script.formats.end())
        pix.pixelformat = m_script.formats.front();
    // Asked for 700x500 with 640x480 and 1280x720 on offer, the first scores 60 + 20 = 80 and the
    // second 580 + 220 = 800, so 640x480 wins. A tie goes to the size listed first.
    auto distance = [&](const CaptureSize& size) {
        return std::abs(size.width - int(pix.width)) + std::abs(size.height - int(pix.height));
    };
    CaptureSize nearest = *std::min_element(m_script.sizes.begin(), m_script.sizes.end(),
        [&](const CaptureSize& a, const CaptureSize& b) { return distance(a) < distance(b); });
    pix.width = uint32_t(nearest.width);
    pix.height = uint32_t(nearest.height);
    pix.field = V4L2_FIELD_NONE;
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    // Compressed frames have no line length, hence 0. The image size is the room set aside:
    // 640x480 gets 921600 + 4096 = 925696 bytes.
    if (pix.pixelformat == kFourccMjpeg) {
        pix.bytesperline = 0;
        pix.sizeimage = pix.width * pix.height * 3 + 4096;
    } else {
        // At 640 pixels and a padding of 32, a YUYV line takes 1312 bytes and 480 lines take
        // 629760.
        const uint32_t per_pixel = pix.pixelformat == kFourccYuyv ? 2 : 3;
        pix.bytesperline = pix.width * per_pixel + m_script.row_padding;
        pix.sizeimage = pix.bytesperline * pix.height;
    }
}

int ScriptedV4l2Device::answer(unsigned long request, void* argument)
{
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* caps = static_cast<v4l2_capability*>(argument);
        *caps = {};
        std::strcpy(reinterpret_cast<char*>(caps->driver), "scripted");
        std::strcpy(reinterpret_cast<char*>(caps->card), "Scripted camera");
        std::strcpy(reinterpret_cast<char*>(caps->bus_info), "platform:scripted");
        caps->version = 0x060100;
        caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(argument);
        // EINVAL past the last index tells a client counting up from 0 that the list has ended.
        if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || description->index >= m_script.formats.size())
            return EINVAL;
        // Saved because clearing the caller's structure would lose it.
        uint32_t index = description->index;
        *description = {};
        description->index = index;
        description->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        description->pixelformat = m_script.formats[index];
        description->flags = description->pixelformat == kFourccMjpeg ? V4L2_FMT_FLAG_COMPRESSED : 0;
        // The pixel format's bytes in memory order are its name on a little-endian machine. They
        // have no terminator, so the precision of 4 stops the read.
        std::snprintf(reinterpret_cast<char*>(description->description), sizeof description->description, "%.4s",
            reinterpret_cast<const char*>(&description->pixelformat));
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* sizes = static_cast<v4l2_frmsizeenum*>(argument);
        if (sizes->index >= m_script.sizes.size()
            || std::find(m_script.formats.begin(), m_script.formats.end(), sizes->pixel_format) == m_script.formats.end())
            return EINVAL;
        sizes->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        sizes->discrete.width = uint32_t(m_script.sizes[sizes->index].width);
        sizes->discrete.height = uint32_t(m_script.sizes[sizes->index].height);
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        format->fmt.pix = {};
        format->fmt.pix.pixelformat = m_format;
        format->fmt.pix.width = uint32_t(m_size.width);
        format->fmt.pix.height = uint32_t(m_size.height);
        // Derives the line and image sizes anew; format and size are already among those offered
        // and stay as they are.
        adjust(format);
        return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        // The buffers were sized for the current format, so they have to go first, by a REQBUFS
        // with a count of 0.
        if (request == VIDIOC_S_FMT && !m_buffers.empty())
            return EBUSY;
        adjust(format);
        if (request == VIDIOC_S_FMT) {
            m_format = format->fmt.pix.pixelformat;
            m_size = { int(format->fmt.pix.width), int(format->fmt.pix.height) };
            m_bytes_per_line = format->fmt.pix.bytesperline;
            m_image_size = format->fmt.pix.sizeimage;
            m_record.pixel_format = m_format;
            m_record.size = m_size;
        }
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* parameters = static_cast<v4l2_streamparm*>(argument);
        if (parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        if (request == VIDIOC_S_PARM) {
            const v4l2_fract& asked = parameters->parm.capture.timeperframe;
            // A zero on either side leaves the recorded interval as it was; poll() divides by the
            // denominator.
            if (asked.numerator == 0 || asked.denominator == 0)
                return EINVAL;
            m_record.interval = { asked.numerator, asked.denominator };
        }
        // `asked` refers into this structure, so the interval has to be recorded before the fields
        // are cleared. Both requests then answer with the recorded one.
        parameters->parm.capture = {};
        parameters->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parameters->parm.capture.timeperframe = { m_record.interval.numerator, m_record.interval.denominator };
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        auto* input = static_cast<v4l2_input*>(argument);
        if (input->index >= m_script.inputs.size())
            return EINVAL;
        const auto& scripted = m_script.inputs[input->index];
        uint32_t index = input->index;
        *input = {};
        input->index = index;
        input->type = scripted.tuner ? V4L2_INPUT_TYPE_TUNER : V4L2_INPUT_TYPE_CAMERA;
        std::snprintf(reinterpret_cast<char*>(input->name), sizeof input->name, "%s", scripted.name.c_str());
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int*>(argument) = m_record.input;
        return 0;
    case VIDIOC_S_INPUT: {
        // A position in the script's inputs, as ENUMINPUT counts them; one out of range leaves the
        // chosen input unchanged.
        int index = *static_cast<int*>(argument);
        if (index < 0 || size_t(index) >= m_script.inputs.size())
            return EINVAL;
        m_record.input = index;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* request_buffers = static_cast<v4l2_requestbuffers*>(argument);
        if (request_buffers->memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        if (m_streaming)
            return EBUSY;
        uint32_t count = std::min(request_buffers->count, kMaxBuffers);
        // Overwrites or destroys the old vectors, so pointers from an earlier mmap() must not be
        // used after this. Each buffer gets the image size now set.
        m_buffers.assign(count, std::vector<uint8_t>(m_image_size));
        m_queued.assign(count, false);
        m_queue_order.clear();
        request_buffers->count = count;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        // DQBUF picks the buffer queued first and ignores the caller's index, so it is handled
        // ahead of the index check below.
        if (request == VIDIOC_DQBUF) {
            if (!m_streaming)
                return EINVAL;
            // Answers at once instead of blocking; the waiting is done in poll().
            if (m_queue_order.empty())
                return EAGAIN;
            // m_queue_order keeps the order and m_queued marks the same set of buffers, so the two
            // have to change together.
            uint32_t index = m_queue_order.front();
            m_queue_order.erase(m_queue_order.begin());
            m_queued[index] = false;
            buffer->index = index;
            fill(m_buffers[index], buffer->bytesused);
            buffer->length = uint32_t(m_buffers[index].size());
            buffer->sequence = m_sequence++;
            buffer->flags = 0;
            ++m_record.dequeued;
            // Taken after fill(), so the time spent encoding the frame is not counted as the
            // client's.
            m_last_dequeue = std::chrono::steady_clock::now();
            return 0;
        }
        if (buffer->index >= m_buffers.size())
            return EINVAL;
        if (request == VIDIOC_QUERYBUF) {
            buffer->length = uint32_t(m_buffers[buffer->index].size());
            // A token for mmap() rather than a place in memory: buffer 2 gets 2 << 24 = 33554432.
            // The highest, 7 << 24, still fits the 32-bit field.
            buffer->m.offset = uint32_t(off_t(buffer->index) * kBufferOffsetStep);
            return 0;
        }
        // Queued twice, a buffer would be handed out twice.
        if (m_queued[buffer->index])
            return EINVAL;
        m_queued[buffer->index] = true;
        m_queue_order.push_back(buffer->index);
        ++m_record.queued;
        // poll() needs a queued buffer and a running stream, so QBUF and STREAMON each wake it and
        // may come in either order.
        m_changed.notify_all();
        return 0;
    }
    case VIDIOC_STREAMON:
        m_streaming = true;
        ++m_record.stream_ons;
        m_changed.notify_all();
        return 0;
    case VIDIOC_STREAMOFF:
        // Takes the queued buffers back, so the client has to queue them again for the next
        // stream; the memory stays. Nobody is woken, as this can only make poll()'s condition
        // false.
        m_streaming = false;
        m_queue_order.clear();
        std::fill(m_queued.begin(), m_queued.end(), false);
        ++m_record.stream_offs;
        return 0;
    default:
        // The kernel's answer to an unknown request, which clients read as a missing feature.
        return ENOTTY;
    }
}

// Uses the line length now set, so a raw pixel_format has to be the format now set: a BGR24 row of
// 640 pixels writes 1920 bytes, an unpadded YUYV line has 1280.
std::vector<uint8_t> ScriptedV4l2Device::encode_frame(const SyntheticPicture& source, uint32_t pixel_format) const
{
    std::lock_guard lock(m_mutex);
    return encode(source, pixel_format, m_size, m_bytes_per_line);
}

std::vector<uint8_t> ScriptedV4l2Device::encode(const SyntheticPicture& source, uint32_t pixel_format, CaptureSize size,
    uint32_t bytes_per_line)
{
    // A picture that already has the size is used through the reference, without a copy.
    SyntheticPicture fitted = source.size == size ? SyntheticPicture {} : platform::fit_picture(source, size);
    const SyntheticPicture& picture = source.size == size ? source : fitted;
    const size_t row_bytes = size_t(size.width) * 3;
    std::vector<uint8_t> bytes;
    if (pixel_format == kFourccMjpeg) {
        platform::Frame frame;
        frame.resize(size.width, size.height);
        // The rows go in reversed: with a height of 480, picture row 0 lands in frame row 479.
        for (int y = 0; y < size.height; ++y)
            std::memcpy(frame.row(size.height - 1 - y), picture.pixels.data() + size_t(y) * row_bytes, row_bytes);
        auto encoded = platform::encode_jpeg(frame, 90);
        // If the codec yields nothing the frame is empty, and fill() reports 0 bytes used.
        return encoded ? std::move(*encoded) : bytes;
    }
    // The padding keeps this value, so a client that takes it for pixels gets non-zero bytes.
    bytes.assign(size_t(bytes_per_line) * size_t(size.height), 0x5A);
    for (int y = 0; y < size.height; ++y) {
        const uint8_t* source_row = picture.pixels.data() + size_t(y) * row_bytes;
        uint8_t* row = bytes.data() + size_t(y) * bytes_per_line;
        if (pixel_format == kFourccBgr24) {
            std::memcpy(row, source_row, row_bytes);
            continue;
        }
        // Two pixels share the mean of their u and v and are laid out as y0, u, y1, v: pixels 2
        // and 3 fill bytes 4 to 7. The width has to be even for the pairs to cover the row.
        for (int x = 0; x + 1 < size.width; x += 2) {
            int y0, u0, v0, y1, u1, v1;
            to_yuv(source_row + size_t(x) * 3, y0, u0, v0);
            to_yuv(source_row + size_t(x + 1) * 3, y1, u1, v1);
            row[size_t(x) * 2] = clip(y0);
            row[size_t(x) * 2 + 1] = clip((u0 + u1) / 2);
            row[size_t(x) * 2 + 2] = clip(y1);
            row[size_t(x) * 2 + 3] = clip((v0 + v1) / 2);
        }
    }
    return bytes;
}

void ScriptedV4l2Device::fill(std::vector<uint8_t>& buffer, uint32_t& bytes_used)
{
    // The modulo starts the list over: with 3 pictures, the fourth frame shows the first again.
    SyntheticPicture picture = m_script.pictures.empty()
        ? SyntheticPicture { m_size, platform::capture_test_pattern(m_size) }
        : m_script.pictures[m_next_picture++ % m_script.pictures.size()];
    std::vector<uint8_t> frame = encode(picture, m_format, m_size, m_bytes_per_line);
    // A JPEG is usually shorter than its buffer, so the client needs bytes_used to know where the
    // data ends.
    const size_t length = std::min(frame.size(), buffer.size());
    std::memcpy(buffer.data(), frame.data(), length);
    bytes_used = uint32_t(length);
}

void* ScriptedV4l2Device::mmap(size_t length, int, int, int, off_t offset)
{
    std::lock_guard lock(m_mutex);
    size_t index = size_t(offset / kBufferOffsetStep);
    // An offset has to be the exact start of a buffer: 33554432 is buffer 2, 33554433 is refused.
    // The length may fall short of the buffer but not exceed it.
    if (offset % kBufferOffsetStep != 0 || index >= m_buffers.size() || length > m_buffers[index].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    ++m_record.mapped;
    return m_buffers[index].data();
}

// Frees nothing, as the memory belongs to m_buffers.
int ScriptedV4l2Device::munmap(void*, size_t)
{
    std::lock_guard lock(m_mutex);
    ++m_record.unmapped;
    return 0;
}

int ScriptedV4l2Device::poll(pollfd* fds, nfds_t count, int timeout_ms)
{
    platform::FrameInterval interval;
    bool paced;
    {
        std::unique_lock lock(m_mutex);
        // The wait gives up the mutex, so another thread can queue a buffer or start the stream
        // meanwhile. The condition is tested first, so a buffer queued earlier is seen at once.
        bool ready = m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
            [&] { return m_streaming && !m_queue_order.empty(); });
        if (!ready) {
            for (nfds_t i = 0; i < count; ++i)
                fds[i].revents = 0;
            return 0;
        }
        // Copied out so that the sleep runs without the lock and other calls are not held up for a
        // frame. An interval of 1/30 sleeps 1000 / 30 = 33 ms.
        interval = m_record.interval;
        paced = m_script.paced;
    }
    // A driver fills a buffer once per frame interval.
    if (paced && interval.denominator != 0)
        platform::sleep_for(platform::Millis(int64_t(interval.numerator) * 1000 / interval.denominator));
    for (nfds_t i = 0; i < count; ++i)
        fds[i].revents = POLLIN;
    return 1;
}

} // namespace kov::testing
