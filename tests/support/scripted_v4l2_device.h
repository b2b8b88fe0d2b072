// A V4L2 driver behind the capture back-end's device seam, answering as a
// driver does, as a test scripts it: the formats it offers (YUYV, MJPEG,
// BGR24), the sizes S_FMT adjusts to, its inputs, the frames it fills its
// mmap buffers with, and the requests it refuses with an errno (EBUSY at
// S_FMT or REQBUFS, a refused S_PARM, a failing STREAMON). It records what
// it was asked, for the test to look at.
//
// One device per object; every node opened through it is that device. Safe
// on any thread.
#pragma once

#include "platform/video_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace kov::testing {

struct ScriptedV4l2Script {
    std::vector<uint32_t> formats {}; // empty: YUYV
    std::vector<platform::CaptureSize> sizes { { 640, 480 } };
    std::vector<platform::CaptureInput> inputs { { 0, false, "Camera 1" } };
    // Bytes after every row of a YUYV or BGR24 frame.
    uint32_t row_padding { 0 };
    // Played in turn, each fitted to the size set; none: the test pattern.
    std::vector<platform::SyntheticPicture> pictures {};
    // The errno each request is refused with.
    std::map<unsigned long, int> refuse {};
    int open_error { 0 };
    // Whether the frames are paced by the frame interval on the process's
    // clock (a benchmark turns it off).
    bool paced { true };
};

class ScriptedV4l2Device final : public platform::V4l2DeviceOps {
public:
    explicit ScriptedV4l2Device(ScriptedV4l2Script script = {});
    ~ScriptedV4l2Device() override;

    // What the device was asked.
    struct Record {
        uint32_t pixel_format { 0 };        // set by the last S_FMT
        platform::CaptureSize size;          // set by the last S_FMT
        platform::FrameInterval interval {}; // set by the last S_PARM that succeeded
        int input { 0 };
        int stream_ons { 0 };
        int stream_offs { 0 };
        int dequeued { 0 };
        int queued { 0 };
        int mapped { 0 };
        int unmapped { 0 };
        int opened { 0 };
        int closed { 0 };
    };
    Record record() const;
    // When the last buffer was handed out filled (for a benchmark: what
    // follows until the frame's handler is the back-end's conversion).
    std::chrono::steady_clock::time_point last_dequeue() const;
    // Changes what the device refuses from now on.
    void refuse(unsigned long request, int error);

    // The frame the device would fill a buffer with now, for a benchmark.
    std::vector<uint8_t> encode_frame(const platform::SyntheticPicture& picture, uint32_t pixel_format) const;

    int open(const std::string& node, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void* mmap(size_t length, int protection, int flags, int fd, off_t offset) override;
    int munmap(void* address, size_t length) override;
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override;

private:
    int answer(unsigned long request, void* argument);
    void adjust(void* format) const;
    void fill(std::vector<uint8_t>& buffer, uint32_t& bytes_used);
    static std::vector<uint8_t> encode(const platform::SyntheticPicture& picture, uint32_t pixel_format,
        platform::CaptureSize size, uint32_t bytes_per_line);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    ScriptedV4l2Script m_script;
    Record m_record;
    uint32_t m_format { 0 };
    platform::CaptureSize m_size;
    uint32_t m_bytes_per_line { 0 };
    uint32_t m_image_size { 0 };
    bool m_streaming { false };
    std::vector<std::vector<uint8_t>> m_buffers;
    std::vector<bool> m_queued;
    std::vector<uint32_t> m_queue_order;
    size_t m_next_picture { 0 };
    uint32_t m_sequence { 0 };
    std::chrono::steady_clock::time_point m_last_dequeue {};
};

inline constexpr uint32_t kFourccYuyv = 0x56595559;  // 'YUYV'
inline constexpr uint32_t kFourccMjpeg = 0x47504A4D; // 'MJPG'
inline constexpr uint32_t kFourccBgr24 = 0x33524742; // 'BGR3'

} // namespace kov::testing
