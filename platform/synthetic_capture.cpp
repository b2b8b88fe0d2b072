// The synthetic capture back-end: devices that deliver frames as the V4L2
// back-end does after conversion, from pictures a test hands over, from the
// scenes of a folder, or the test pattern.
#include "platform/clock.h"
#include "platform/jpeg_codec.h"
#include "platform/video_capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace kov::platform {

namespace {

// The longest the streaming thread sleeps before it looks at its stop flag.
constexpr Millis kStopCheck { 20 };

// Takes what follows the last slash: "/dev/video0" gives "video0", the scene file's name inside
// the scene folder. A node without a slash is returned whole.
std::string file_name_of(const std::string& node)
{
    size_t slash = node.find_last_of('/');
    return slash == std::string::npos ? node : node.substr(slash + 1);
}

// A decoded picture (bottom-up, padded rows) as a synthetic device keeps it.
SyntheticPicture top_down(const Frame& frame)
{
    SyntheticPicture picture { { frame.width, frame.height }, {} };
    const size_t row_bytes = size_t(frame.width) * 3;
    picture.pixels.resize(row_bytes * size_t(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        // Rows are stored bottom-up, so y = 0 of a 480-row frame reads row 479. The copy leaves
        // out the row padding, because fit() and fit_picture() index rows of exactly width * 3
        // bytes.
        const uint8_t* source = frame.row(frame.height - 1 - y);
        std::copy(source, source + row_bytes, picture.pixels.begin() + std::ptrdiff_t(row_bytes * size_t(y)));
    }
    return picture;
}

// What a scene file says, and when it said it.
struct Scene {
    bool exists { false };
    struct stat stamp {};
    std::vector<CaptureSize> sizes;
    bool busy { false };
    bool refuse_size { false };
    std::vector<SyntheticPicture> pictures;
};

// Any one difference counts as a change: the inode catches a file replaced by rename, the size and
// the nanosecond mtime an edit in place.
bool same_stamp(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
        && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Extraction skips blanks, so "640 x 480" parses like "640x480", and text after the height is
// ignored. A number too large for int fails the stream and gives nullopt, as a zero or negative
// size does.
std::optional<CaptureSize> parse_size(const std::string& text)
{
    int width = 0, height = 0;
    char by = 0;
    std::istringstream in(text);
    if (!(in >> width >> by >> height) || (by != 'x' && by != 'X') || width < 1 || height < 1)
        return std::nullopt;
    return CaptureSize { width, height };
}

Scene read_scene(const std::string& folder, const std::string& file)
{
    Scene scene;
    std::string path = folder + "/" + file;
    // The stamp is taken before the contents are read. If the file changes in between, the older
    // stamp is kept and the next refresh_scene() reads again; the other order could miss that
    // change.
    if (::stat(path.c_str(), &scene.stamp) != 0)
        return scene;
    scene.exists = true;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        line = line.substr(start);
        line.erase(line.find_last_not_of(" \t") + 1);
        if (line[0] == ':') {
            if (line == ":busy")
                scene.busy = true;
            else if (line == ":refuse-size")
                scene.refuse_size = true;
            else if (line.rfind(":size ", 0) == 0) {
                if (auto size = parse_size(line.substr(6)))
                    scene.sizes.push_back(*size);
            }
            continue;
        }
        std::string picture_path = line[0] == '/' ? line : folder + "/" + line;
        // A file that cannot be opened gives an empty buffer, not an error of its own. What
        // decode_jpeg rejects is reported and skipped, so the pictures after it still load.
        std::ifstream picture_file(picture_path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(picture_file)), std::istreambuf_iterator<char>());
        auto decoded = decode_jpeg(bytes);
        if (!decoded) {
            std::fprintf(stderr, "synthetic capture: %s: %s\n", picture_path.c_str(), decoded.error().message.c_str());
            continue;
        }
        scene.pictures.push_back(top_down(decoded->frame));
    }
    return scene;
}

CaptureFailure refused(CaptureStep step, int error, const std::string& what)
{
    return CaptureFailure { step, error, what };
}

// One device and its streaming thread. The thread object is also the state: m_thread is joinable
// from start() until stop() has joined it. In that time m_size stays fixed, m_interval is shared
// under m_mutex, and the pictures and the scene stamp belong to the streaming thread, so
// take_scene() has to come before start().
class SyntheticDevice final : public CaptureDevice {
public:
    SyntheticDevice(VideoDevice device, SyntheticDeviceDescription description, std::string scene_folder)
        : m_device(std::move(device))
        , m_description(std::move(description))
        , m_scene_folder(std::move(scene_folder))
    {
        // From here on the size list has an entry, which front() and the min_element in set_size()
        // need; take_scene() replaces it only with a list that is not empty.
        if (m_description.sizes.empty())
            m_description.sizes.push_back({ 640, 480 });
        m_size = m_description.sizes.front();
        m_pictures = m_description.pictures;
    }
    // Joins the thread before the members it uses go away; destroying a joinable std::thread would
    // terminate the process.
    ~SyntheticDevice() override { (void)stop(); }

    // A device played from a scene file takes its settings from it.
    void take_scene(Scene scene)
    {
        // Listed sizes win, then the first picture's own size; with neither, the constructor's
        // choice stays. One 320x240 picture and no ":size" line make a 320x240 device.
        if (!scene.sizes.empty())
            m_description.sizes = scene.sizes;
        else if (!scene.pictures.empty())
            m_description.sizes = { scene.pictures.front().size };
        m_size = m_description.sizes.front();
        if (scene.busy)
            m_description.failure = CaptureFailure { CaptureStep::Busy, EBUSY, "busy" };
        else if (scene.refuse_size)
            m_description.failure = CaptureFailure { CaptureStep::Size, EINVAL, "size refused" };
        m_pictures = std::move(scene.pictures);
        m_scene_stamp = scene.stamp;
        m_scene_seen = scene.exists;
    }

    CaptureStatus open()
    {
        if (fails_at(CaptureStep::Open) || fails_at(CaptureStep::Busy))
            return *m_description.failure;
        return {};
    }

    const VideoDevice& device() const override { return m_device; }
    std::vector<uint32_t> formats() const override { return { 0x33524742 /* BGR3: BGR24 */ }; }
    std::vector<CaptureInput> inputs() const override { return m_description.inputs; }
    CaptureSize size() const override { return m_size; }
    FrameInterval frame_interval() const override { return m_interval; }

    CaptureStatus set_size(CaptureSize wanted) override
    {
        if (fails_at(CaptureStep::Size))
            return *m_description.failure;
        // The streaming thread reads m_size without a lock, so the size must not change while it
        // runs.
        if (streaming())
            return refused(CaptureStep::Size, EBUSY, "streaming");
        // Picks the nearest listed size and does not refuse an unlisted one. With 640x480 and
        // 1280x720 listed, 800x600 is 160 + 120 = 280 from the first and 480 + 120 = 600 from the
        // second, so 640x480 is taken. On a tie the earlier entry wins.
        auto distance = [&](const CaptureSize& size) {
            return std::abs(size.width - wanted.width) + std::abs(size.height - wanted.height);
        };
        m_size = *std::min_element(m_description.sizes.begin(), m_description.sizes.end(),
            [&](const CaptureSize& a, const CaptureSize& b) { return distance(a) < distance(b); });
        return {};
    }

    CaptureStatus set_frame_interval(FrameInterval interval) override
    {
        if (fails_at(CaptureStep::FrameInterval))
            return *m_description.failure;
        if (interval.numerator == 0 || interval.denominator == 0)
            return refused(CaptureStep::FrameInterval, EINVAL, "no frame interval");
        // Allowed while streaming, unlike a size change: pace() copies the interval under the same
        // lock, so the new value counts from its next call.
        std::lock_guard lock(m_mutex);
        m_interval = interval;
        return {};
    }

    CaptureStatus select_input(int index) override
    {
        if (fails_at(CaptureStep::Input))
            return *m_description.failure;
        bool known = std::any_of(m_description.inputs.begin(), m_description.inputs.end(), [&](const CaptureInput& input) { return input.index == index; });
        if (!known)
            return refused(CaptureStep::Input, EINVAL, "no input " + std::to_string(index));
        return {};
    }

    CaptureStatus start(FrameHandler handler) override
    {
        if (fails_at(CaptureStep::StreamOn))
            return *m_description.failure;
        if (streaming())
            return {};
        // Clears the flag an earlier stop() left set, which would end the new loop at once. Flag
        // and handler must be in place before the thread exists.
        m_stop.store(false);
        m_handler = std::move(handler);
        m_thread = std::thread([this] { stream(); });
        return {};
    }

    CaptureStatus stop() override
    {
        if (!m_thread.joinable())
            return {};
        m_stop.store(true);
        // The thread may be inside the handler until the join returns, so the handler is released
        // only afterwards. A handler must not call stop() itself, as a thread cannot join itself.
        m_thread.join();
        m_handler = nullptr;
        if (fails_at(CaptureStep::StreamOff))
            return *m_description.failure;
        return {};
    }

    bool streaming() const override { return m_thread.joinable(); }

private:
    bool fails_at(CaptureStep step) const { return m_description.failure && m_description.failure->step == step; }

    // A scene file that changed is read again.
    void refresh_scene()
    {
        if (m_scene_folder.empty())
            return;
        const std::string file = file_name_of(m_device.node);
        struct stat now {};
        bool exists = ::stat((m_scene_folder + "/" + file).c_str(), &now) == 0;
        // Returns when the file is still absent or its stamp is unchanged. A file that vanishes
        // while streaming counts as a change: the picture list becomes empty and the test pattern
        // is shown.
        if (exists == m_scene_seen && (!exists || same_stamp(now, m_scene_stamp)))
            return;
        Scene scene = read_scene(m_scene_folder, file);
        // Only the pictures are renewed; sizes and planned failures stay as they were at opening,
        // and fit() brings the new pictures to the size in use.
        m_pictures = std::move(scene.pictures);
        m_scene_stamp = scene.stamp;
        m_scene_seen = scene.exists;
        m_next = 0;
    }

    void stream()
    {
        std::vector<uint8_t> pixels;
        while (!m_stop.load()) {
            refresh_scene();
            const size_t line = size_t(m_size.width) * 3 + m_description.row_padding;
            // fit() writes just the picture bytes, so the padding at the end of a row keeps this
            // filler. With 4 bytes of padding a 640-pixel row takes 640 * 3 + 4 = 1924 bytes.
            pixels.assign(line * size_t(m_size.height), 0xA5);
            if (m_pictures.empty()) {
                fit(SyntheticPicture { m_size, capture_test_pattern(m_size) }, pixels, line);
            } else {
                fit(m_pictures[m_next % m_pictures.size()], pixels, line);
                m_next = (m_next + 1) % m_pictures.size();
            }
            // Runs on the streaming thread with m_mutex free, so a handler can call
            // set_frame_interval(). The time it takes adds to the frame spacing, since pace()
            // starts counting afterwards.
            m_handler(CaptureFrame { m_size.width, m_size.height, line, pixels });
            pace();
        }
    }

    // The picture at the device's size, in rows `line` bytes apart.
    void fit(const SyntheticPicture& picture, std::vector<uint8_t>& pixels, size_t line) const
    {
        SyntheticPicture fitted = picture.size == m_size ? SyntheticPicture {} : fit_picture(picture, m_size);
        const SyntheticPicture& shown = picture.size == m_size ? picture : fitted;
        const size_t row_bytes = size_t(m_size.width) * 3;
        for (int y = 0; y < m_size.height; ++y)
            std::copy_n(shown.pixels.data() + size_t(y) * row_bytes, row_bytes, pixels.data() + size_t(y) * line);
    }

    // One frame interval on the clock of the process, in steps that let a
    // stop through.
    void pace()
    {
        FrameInterval interval;
        {
            std::lock_guard lock(m_mutex);
            interval = m_interval;
        }
        // Whole milliseconds, rounded down: 1/30 s gives 1000 / 30 = 33. The next line raises a
        // result of 0 to 1, without which frames would follow one another with no pause.
        Millis left { int64_t(interval.numerator) * 1000 / std::max<uint32_t>(interval.denominator, 1) };
        left = std::max(left, Millis(1));
        while (left.count() > 0 && !m_stop.load()) {
            // An interval of 33 ms is slept as 20 and 13, so a stop is noticed after one step at
            // most and not after the whole interval.
            Millis step = std::min(left, kStopCheck);
            sleep_for(step);
            left -= step;
        }
    }

    VideoDevice m_device;
    SyntheticDeviceDescription m_description;
    std::string m_scene_folder;
    CaptureSize m_size;
    std::mutex m_mutex;
    FrameInterval m_interval {};
    // The streaming thread's own once it runs.
    std::vector<SyntheticPicture> m_pictures;
    size_t m_next { 0 };
    struct stat m_scene_stamp {};
    bool m_scene_seen { false };
    FrameHandler m_handler;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace

SyntheticPicture fit_picture(const SyntheticPicture& picture, CaptureSize size)
{
    // The pixels start as zeros, which is what a source without any area returns. Negative sizes
    // are clamped first, because converted to size_t they would ask for an enormous buffer.
    SyntheticPicture fitted { size, std::vector<uint8_t>(size_t(std::max(size.width, 0)) * size_t(std::max(size.height, 0)) * 3) };
    if (picture.size.width < 1 || picture.size.height < 1)
        return fitted;
    for (int y = 0; y < size.height; ++y) {
        // Nearest neighbour, rounded down: from 480 rows to 240, row 239 reads row 478. As y stays
        // below size.height, the result stays below the source height; 64 bits keep the product
        // from overflowing.
        int source_y = int(int64_t(y) * picture.size.height / size.height);
        const uint8_t* source_row = picture.pixels.data() + size_t(source_y) * size_t(picture.size.width) * 3;
        uint8_t* row = fitted.pixels.data() + size_t(y) * size_t(size.width) * 3;
        for (int x = 0; x < size.width; ++x) {
            int source_x = int(int64_t(x) * picture.size.width / size.width);
            std::copy_n(source_row + size_t(source_x) * 3, 3, row + size_t(x) * 3);
        }
    }
    return fitted;
}

void SyntheticCaptureBackend::describe(const std::string& node, SyntheticDeviceDescription description)
{
    std::lock_guard lock(m_mutex);
    // A later description of the same node replaces the earlier one; devices already open keep the
    // copy they were made with.
    m_descriptions[node] = std::move(description);
}

CaptureStatus SyntheticCaptureBackend::open(const VideoDevice& device, std::unique_ptr<CaptureDevice>& opened)
{
    std::unique_ptr<SyntheticDevice> synthetic;
    {
        std::lock_guard lock(m_mutex);
        auto described = m_descriptions.find(device.node);
        // A description wins over the scene folder: the device then gets an empty folder name,
        // which turns refresh_scene() off. Without one, a missing scene file does not stop the
        // opening, and the file is picked up once it appears.
        synthetic = std::make_unique<SyntheticDevice>(device,
            described != m_descriptions.end() ? described->second : SyntheticDeviceDescription {},
            described != m_descriptions.end() ? std::string() : m_scene_folder);
        if (described == m_descriptions.end() && !m_scene_folder.empty())
            synthetic->take_scene(read_scene(m_scene_folder, file_name_of(device.node)));
    }
    if (CaptureStatus status = synthetic->open(); !status)
        return status;
    opened = std::move(synthetic);
    return {};
}

} // namespace kov::platform
