// The V4L2 capture back-end: the device's own ioctls and mmap buffers through
// the device seam, every frame turned into BGR24 by libv4lconvert, which
// reaches the device through the same seam.
#include "platform/video_capture.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace kov::platform {

namespace {

// Buffers the driver fills while one is converted.
constexpr uint32_t kBufferCount = 4;
// How long the streaming thread waits for a frame before it looks at its
// stop flag again: the bound of stop().
constexpr int kPollMs = 100;

// Holds no state and passes each call straight on, so errno is still the system's when the caller
// reads it.
class SystemOps final : public V4l2DeviceOps {
public:
    int open(const std::string& node, int flags) override { return ::open(node.c_str(), flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    void* mmap(size_t length, int protection, int flags, int fd, off_t offset) override
    {
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int munmap(void* address, size_t length) override { return ::munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override { return ::poll(fds, count, timeout_ms); }
};

// libv4lconvert's view of the seam.
int seam_ioctl(void* ops, int fd, unsigned long request, void* argument)
{
    // `ops` is the pointer that V4l2Device::open() gave to the converter, so the cast restores its
    // real type.
    return static_cast<V4l2DeviceOps*>(ops)->ioctl(fd, request, argument);
}
// Frames reach the converter in mapped buffers, so reading through the device is refused with an
// ordinary errno failure.
ssize_t seam_no_read(void*, int, void*, size_t)
{
    errno = EINVAL;
    return -1;
}
ssize_t seam_no_write(void*, int, const void*, size_t)
{
    errno = EINVAL;
    return -1;
}
void seam_close(void*) { }

// Members not named here stay null, because the struct is value-initialised first.
const libv4l_dev_ops kSeamOps = [] {
    libv4l_dev_ops ops {};
    ops.close = seam_close;
    ops.ioctl = seam_ioctl;
    ops.read = seam_no_read;
    ops.write = seam_no_write;
    return ops;
}();

// EBUSY from VIDIOC_S_FMT is thus reported as Busy rather than Size, while EBUSY from
// VIDIOC_STREAMON stays StreamOn. open() relies on this to recognise a device that is in use.
CaptureFailure failure(CaptureStep step, int error, std::string what)
{
    // A device in use elsewhere says so at whichever request it refuses.
    if (error == EBUSY && step != CaptureStep::StreamOn && step != CaptureStep::StreamOff && step != CaptureStep::Stream)
        step = CaptureStep::Busy;
    return CaptureFailure { step, error, std::move(what) };
}

// One opened device. open() must succeed before anything else is called; set_size() then fixes
// both formats, start() maps the buffers and starts the thread, and stop() undoes that in reverse.
// The streaming thread reads the formats, buffers and handler without a lock, which works because
// they are set before it starts and released after it is joined.
class V4l2Device final : public CaptureDevice {
public:
    V4l2Device(V4l2DeviceOps& ops, VideoDevice device)
        : m_ops(ops)
        , m_device(std::move(device))
    {
    }
    // The order matters: the thread uses the converter and the descriptor, and the converter uses
    // the descriptor. The checks allow for an open() that failed halfway, which leaves its cleanup
    // to this destructor.
    ~V4l2Device() override
    {
        (void)stop();
        if (m_convert)
            v4lconvert_destroy(m_convert);
        if (m_fd >= 0)
            m_ops.close(m_fd);
    }

    CaptureStatus open()
    {
        // With O_NONBLOCK a dequeue without a ready frame returns EAGAIN instead of blocking, so
        // the thread waits in poll() alone and keeps seeing its stop flag.
        m_fd = m_ops.open(m_device.node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return failure(CaptureStep::Open, errno, "open " + m_device.node);
        v4l2_capability caps {};
        if (xioctl(VIDIOC_QUERYCAP, &caps) < 0)
            return failure(CaptureStep::Open, errno, "VIDIOC_QUERYCAP");
        // `capabilities` describes the whole physical device, which may have several nodes;
        // `device_caps`, where the driver fills it in, describes this node.
        uint32_t node_caps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        if (!(node_caps & V4L2_CAP_VIDEO_CAPTURE) || !(node_caps & V4L2_CAP_STREAMING))
            return failure(CaptureStep::Open, ENODEV, m_device.node + " does not stream video");
        m_convert = v4lconvert_create_with_dev_ops(m_fd, &m_ops, &kSeamOps);
        if (!m_convert)
            return failure(CaptureStep::Open, errno ? errno : ENOMEM, "v4lconvert_create");

        // The driver refuses the first index past its last format, which ends the list. A refusal
        // at index 0 leaves the list empty and does not fail the open.
        for (uint32_t index = 0;; ++index) {
            v4l2_fmtdesc description {};
            description.index = index;
            description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(VIDIOC_ENUM_FMT, &description) < 0)
                break;
            m_formats.push_back(description.pixelformat);
        }
        for (uint32_t index = 0;; ++index) {
            v4l2_input input {};
            input.index = index;
            if (xioctl(VIDIOC_ENUMINPUT, &input) < 0)
                break;
            // The name is a fixed array, so the search for its end is bounded by the array's size.
            size_t length = strnlen(reinterpret_cast<const char*>(input.name), sizeof input.name);
            m_inputs.push_back({ int(index), input.type == V4L2_INPUT_TYPE_TUNER,
                std::string(reinterpret_cast<const char*>(input.name), length) });
        }
        v4l2_format current {};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(VIDIOC_G_FMT, &current) < 0)
            return failure(CaptureStep::Open, errno, "VIDIOC_G_FMT");
        v4l2_streamparm parameters {};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The frame interval is optional: a driver that does not report one, or gives a zero
        // denominator, leaves m_interval at its initial value.
        if (xioctl(VIDIOC_G_PARM, &parameters) == 0 && parameters.parm.capture.timeperframe.denominator != 0)
            m_interval = { parameters.parm.capture.timeperframe.numerator, parameters.parm.capture.timeperframe.denominator };
        // The conversion is set up for the size the device has now; a device
        // in use elsewhere says so here. One that refuses even its own size
        // keeps its format, and says so when a size is asked for.
        CaptureStatus settled = set_size({ int(current.fmt.pix.width), int(current.fmt.pix.height) });
        // Only Busy fails the open. After another refusal the device's current format is taken
        // over, so size() still tells the truth.
        if (!settled && settled.failure().step == CaptureStep::Busy)
            return settled;
        if (!settled)
            take_format(current);
        return {};
    }

    const VideoDevice& device() const override { return m_device; }
    std::vector<uint32_t> formats() const override { return m_formats; }
    std::vector<CaptureInput> inputs() const override { return m_inputs; }
    CaptureSize size() const override { return { int(m_destination.fmt.pix.width), int(m_destination.fmt.pix.height) }; }
    FrameInterval frame_interval() const override { return m_interval; }

    CaptureStatus set_size(CaptureSize wanted) override
    {
        // This refusal carries EBUSY, so failure() turns its step into Busy.
        if (streaming())
            return failure(CaptureStep::Size, EBUSY, "the size cannot change while streaming");
        v4l2_format destination {};
        destination.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Raised to at least 1 before the cast: a width of -5 would otherwise become 4294967291.
        destination.fmt.pix.width = uint32_t(std::max(wanted.width, 1));
        destination.fmt.pix.height = uint32_t(std::max(wanted.height, 1));
        destination.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        destination.fmt.pix.field = V4L2_FIELD_ANY;
        v4l2_format source {};
        // Cleared first so that a failure which sets no errno is reported as EINVAL and not with a
        // leftover value.
        errno = 0;
        if (v4lconvert_try_format(m_convert, &destination, &source) < 0)
            return failure(CaptureStep::Size, errno ? errno : EINVAL, "no format of the device converts to BGR24");
        // The converter has filled `source` with the device format it can best convert from. The
        // driver may adjust it again and writes back what it settled on, so size() can differ from
        // the size asked for.
        if (xioctl(VIDIOC_S_FMT, &source) < 0)
            return failure(CaptureStep::Size, errno, "VIDIOC_S_FMT");
        take_format(source);
        return {};
    }

    // The conversion keeps the size the device settled on.
    void take_format(const v4l2_format& source)
    {
        m_source = source;
        m_destination = {};
        m_destination.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        m_destination.fmt.pix.width = source.fmt.pix.width;
        m_destination.fmt.pix.height = source.fmt.pix.height;
        m_destination.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        m_destination.fmt.pix.field = V4L2_FIELD_NONE;
        // BGR24 takes three bytes a pixel: 640 by 480 gives 1920 bytes a line and 921600 for the
        // picture.
        m_destination.fmt.pix.bytesperline = source.fmt.pix.width * 3;
        // A device that gives BGR24 itself is copied as it is, padding and all.
        if (source.fmt.pix.pixelformat == V4L2_PIX_FMT_BGR24)
            m_destination.fmt.pix.bytesperline = std::max(source.fmt.pix.bytesperline, source.fmt.pix.width * 3);
        // start() sizes the output buffer by this value, and deliver() drops a frame that converts
        // to fewer bytes.
        m_destination.fmt.pix.sizeimage = m_destination.fmt.pix.bytesperline * source.fmt.pix.height;
    }

    CaptureStatus set_frame_interval(FrameInterval interval) override
    {
        v4l2_streamparm parameters {};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parameters.parm.capture.timeperframe.numerator = interval.numerator;
        parameters.parm.capture.timeperframe.denominator = interval.denominator;
        if (xioctl(VIDIOC_S_PARM, &parameters) < 0)
            return failure(CaptureStep::FrameInterval, errno, "VIDIOC_S_PARM");
        const v4l2_fract& settled = parameters.parm.capture.timeperframe;
        // The driver writes back the interval it really uses. A zero denominator would be no
        // usable fraction, so the requested interval is kept then.
        m_interval = settled.denominator != 0 ? FrameInterval { settled.numerator, settled.denominator } : interval;
        return {};
    }

    CaptureStatus select_input(int index) override
    {
        int chosen = index;
        if (xioctl(VIDIOC_S_INPUT, &chosen) < 0)
            return failure(CaptureStep::Input, errno, "VIDIOC_S_INPUT " + std::to_string(index));
        return {};
    }

    // Starting a device that already streams succeeds and keeps the first handler. Each failure on
    // the way gives the buffers back, so start() can be tried again.
    CaptureStatus start(FrameHandler handler) override
    {
        if (streaming())
            return {};
        v4l2_requestbuffers request {};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        // The driver may grant more or fewer buffers than asked for, so the code below goes by the
        // returned count.
        if (xioctl(VIDIOC_REQBUFS, &request) < 0)
            return failure(CaptureStep::Buffers, errno, "VIDIOC_REQBUFS");
        if (request.count == 0) {
            release_buffers();
            return failure(CaptureStep::Buffers, ENOMEM, "the device gives no buffers");
        }
        for (uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer = make_buffer(index);
            if (xioctl(VIDIOC_QUERYBUF, &buffer) < 0) {
                // Saved first, because the calls in release_buffers() may overwrite errno.
                int error = errno;
                release_buffers();
                return failure(CaptureStep::Buffers, error, "VIDIOC_QUERYBUF");
            }
            void* address = m_ops.mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, off_t(buffer.m.offset));
            if (address == MAP_FAILED) {
                int error = errno;
                release_buffers();
                return failure(CaptureStep::Buffers, error, "mmap");
            }
            // Recorded before it is queued, so release_buffers() also unmaps it when queueing
            // fails. The position in m_buffers equals the driver's index, which stream() uses for
            // its lookup.
            m_buffers.push_back({ static_cast<uint8_t*>(address), buffer.length });
            // Every buffer is queued before streaming starts, so the driver has somewhere to put
            // the first frames.
            if (xioctl(VIDIOC_QBUF, &buffer) < 0) {
                int error = errno;
                release_buffers();
                return failure(CaptureStep::Buffers, error, "VIDIOC_QBUF");
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(VIDIOC_STREAMON, &type) < 0) {
            int error = errno;
            release_buffers();
            return failure(CaptureStep::StreamOn, error, "VIDIOC_STREAMON");
        }
        // All that the thread reads is in place before the thread is created, which is why
        // creating it comes last.
        m_converted.resize(m_destination.fmt.pix.sizeimage);
        m_stop.store(false);
        m_handler = std::move(handler);
        m_thread = std::thread([this] { stream(); });
        return {};
    }

    // Joins first, because the thread may be converting out of a mapped buffer that is unmapped
    // below. That takes up to one poll interval plus a frame in progress. It must not be called
    // from the frame handler, which runs on the very thread being joined. A failed
    // VIDIOC_STREAMOFF is reported, but the buffers are released all the same.
    CaptureStatus stop() override
    {
        if (!m_thread.joinable())
            return {};
        m_stop.store(true);
        m_thread.join();
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        CaptureStatus status;
        if (xioctl(VIDIOC_STREAMOFF, &type) < 0)
            status = failure(CaptureStep::StreamOff, errno, "VIDIOC_STREAMOFF");
        release_buffers();
        m_handler = nullptr;
        return status;
    }

    // Stays true after the thread has ended on an error, until stop() joins it; a new start()
    // therefore needs a stop() first.
    bool streaming() const override { return m_thread.joinable(); }

private:
    struct MappedBuffer {
        uint8_t* address;
        size_t length;
    };

    // A signal may interrupt a request, which is then simply repeated; other errors are left in
    // errno for the caller.
    int xioctl(unsigned long request, void* argument)
    {
        int rc;
        do {
            rc = m_ops.ioctl(m_fd, request, argument);
        } while (rc < 0 && errno == EINTR);
        return rc;
    }

    static v4l2_buffer make_buffer(uint32_t index)
    {
        v4l2_buffer buffer {};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        return buffer;
    }

    // Unmapping comes first, since a driver may refuse to free buffers that are still mapped. A
    // request for zero buffers is how V4L2 frees them. It also works with an empty list, as when
    // the driver granted none.
    void release_buffers()
    {
        for (const MappedBuffer& buffer : m_buffers)
            m_ops.munmap(buffer.address, buffer.length);
        m_buffers.clear();
        v4l2_requestbuffers none {};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        (void)xioctl(VIDIOC_REQBUFS, &none);
    }

    void stream()
    {
        while (!m_stop.load()) {
            pollfd wait { m_fd, POLLIN, 0 };
            int ready = m_ops.poll(&wait, 1, kPollMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                m_stream_failure = failure(CaptureStep::Stream, errno, "poll");
                return;
            }
            if (ready == 0)
                continue;
            // Index 0 is a placeholder: the dequeue overwrites it with the index of the filled
            // buffer.
            v4l2_buffer buffer = make_buffer(0);
            if (xioctl(VIDIOC_DQBUF, &buffer) < 0) {
                // poll() may report the device ready although no frame can be taken yet, so this
                // is no error.
                if (errno == EAGAIN)
                    continue;
                m_stream_failure = failure(CaptureStep::Stream, errno, "VIDIOC_DQBUF");
                return;
            }
            // A frame that the driver marks as damaged is not delivered, but its buffer is still
            // queued again below; otherwise the driver would run out of buffers.
            if (buffer.index < m_buffers.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR))
                deliver(m_buffers[buffer.index], buffer.bytesused);
            if (xioctl(VIDIOC_QBUF, &buffer) < 0) {
                m_stream_failure = failure(CaptureStep::Stream, errno, "VIDIOC_QBUF");
                return;
            }
        }
    }

    void deliver(const MappedBuffer& buffer, uint32_t bytes_used)
    {
        // Zero bytes used is taken as a full buffer, and a count beyond the mapping is cut: with a
        // 4096-byte buffer, 0 and 5000 both give 4096, and 1000 stays 1000.
        size_t length = bytes_used != 0 ? std::min<size_t>(bytes_used, buffer.length) : buffer.length;
        // The converter takes pointers it may write through, so it gets copies and the members
        // keep the agreed formats.
        v4l2_format source = m_source;
        v4l2_format destination = m_destination;
        int converted = v4lconvert_convert(m_convert, &source, &destination, buffer.address, int(length),
            m_converted.data(), int(m_converted.size()));
        // A frame that does not convert (a cut JPEG from the device) is dropped.
        if (converted < int(destination.fmt.pix.bytesperline * destination.fmt.pix.height))
            return;
        // The frame borrows m_converted, which the next frame overwrites, so a handler that needs
        // the picture later must copy it.
        CaptureFrame frame { int(destination.fmt.pix.width), int(destination.fmt.pix.height),
            destination.fmt.pix.bytesperline, std::span<const uint8_t>(m_converted.data(), size_t(converted)) };
        // Runs on the streaming thread: a slow handler delays both the return of this buffer to
        // the driver and stop().
        m_handler(frame);
    }

    // Held by reference, so the operations must outlive the device.
    V4l2DeviceOps& m_ops;
    VideoDevice m_device;
    int m_fd { -1 };
    v4lconvert_data* m_convert { nullptr };
    std::vector<uint32_t> m_formats;
    std::vector<CaptureInput> m_inputs;
    v4l2_format m_source {};
    v4l2_format m_destination {};
    FrameInterval m_interval {};
    std::vector<MappedBuffer> m_buffers;
    std::vector<uint8_t> m_converted;
    FrameHandler m_handler;
    std::atomic<bool> m_stop { false };
    std::optional<CaptureFailure> m_stream_failure;
    std::thread m_thread;
};

} // namespace

V4l2DeviceOps& system_v4l2_ops()
{
    // Lives until the program ends, so devices can hold a reference to it.
    static SystemOps ops;
    return ops;
}

CaptureStatus V4l2CaptureBackend::open(const VideoDevice& device, std::unique_ptr<CaptureDevice>& opened)
{
    // On failure this object is destroyed on return, which closes whatever was opened, and
    // `opened` is left as it was.
    auto capture = std::make_unique<V4l2Device>(m_ops, device);
    if (CaptureStatus status = capture->open(); !status)
        return status;
    opened = std::move(capture);
    return {};
}

} // namespace kov::platform
