/*
 * Builds the list of capture devices from an installed source, a description file named in the
 * profile, or the video nodes of a folder. The folder route filters names, sorts by node number,
 * then opens and queries each node, dropping those that fail; the file route instead fails as a
 * whole on a malformed line. Nothing is cached here, so each call goes back to its source.
 */
#include "platform/video_devices.h"

#include "platform/profile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/videodev2.h>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kov::platform {

namespace {

std::atomic<VideoDeviceSource*> g_source { nullptr };

// "video12" gives 12; anything else is no capture node name.
bool node_number(const char* name, long& number)
{
    if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    number = std::strtol(name + 5, &end, 10);
    // strtol would also take leading blanks or a sign, so the first character must be a digit:
    // "video+1" is refused. Overflow shows only as ERANGE in errno, which is why errno is cleared
    // beforehand.
    return errno == 0 && *end == '\0' && number >= 0 && name[5] >= '0' && name[5] <= '9';
}

std::string text_of(const uint8_t* bytes, size_t size)
{
    // Bounded by the field size, so a name that fills the whole array without a terminating zero
    // is not read past its end.
    size_t length = 0;
    while (length < size && bytes[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::optional<VideoDevice> query_node(const std::string& node)
{
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Read-only access is enough for the capability query, so a node that refuses writing can
    // still be listed.
    if (fd < 0)
        fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    v4l2_capability caps {};
    int rc;
    do {
        rc = ::ioctl(fd, VIDIOC_QUERYCAP, &caps);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc < 0)
        return std::nullopt;
    // A node speaks for itself through device_caps; capabilities covers the
    // whole physical device, whose other nodes may be metadata nodes.
    uint32_t node_caps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(node_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)))
        return std::nullopt;
    return VideoDevice { node, text_of(caps.card, sizeof caps.card), text_of(caps.bus_info, sizeof caps.bus_info) };
}

class MachineSource final : public VideoDeviceSource {
public:
    Result<std::vector<VideoDevice>> capture_devices() override
    {
        const std::string& described = profile().video_devices;
        if (!described.empty())
            return read_described_video_devices(described);
        return list_v4l2_capture_devices();
    }
};

} // namespace

Result<std::vector<VideoDevice>> list_v4l2_capture_devices(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return Error::from_errno("opendir " + folder);
    // Pairs compare by number first, so video2 comes before video10, which plain text order would
    // reverse.
    std::vector<std::pair<long, std::string>> nodes;
    while (dirent* entry = ::readdir(dir)) {
        long number = 0;
        if (node_number(entry->d_name, number))
            nodes.emplace_back(number, folder + "/" + entry->d_name);
    }
    ::closedir(dir);
    std::sort(nodes.begin(), nodes.end());

    std::vector<VideoDevice> devices;
    for (const auto& [number, node] : nodes) {
        if (auto device = query_node(node))
            devices.push_back(std::move(*device));
    }
    return devices;
}

Result<std::vector<VideoDevice>> read_described_video_devices(const std::string& file)
{
    std::ifstream in(file);
    if (!in)
        return make_error(ErrorCode::NotFound, "no video device description " + file);
    std::vector<VideoDevice> devices;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the file.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream words(line.substr(start));
        std::string kind, node;
        words >> kind >> node;
        std::string card;
        // The card is the rest of the line and may hold spaces: "capture /dev/video0 HD Cam" gives
        // "HD Cam".
        std::getline(words >> std::ws, card);
        // For an empty card the search gives npos, and npos + 1 wraps to 0, so the erase does
        // nothing and the check below rejects the line.
        card.erase(card.find_last_not_of(" \t") + 1);
        if ((kind != "capture" && kind != "other") || node.empty() || card.empty())
            return make_error(ErrorCode::InvalidArgument, file + " line " + std::to_string(number) + ": not a device");
        if (kind == "capture")
            devices.push_back(VideoDevice { node, card, {} });
    }
    return devices;
}

Result<std::vector<VideoDevice>> list_video_capture_devices()
{
    if (VideoDeviceSource* source = g_source.load())
        return source->capture_devices();
    MachineSource machine_source;
    return machine_source.capture_devices();
}

void set_video_device_source(VideoDeviceSource* source)
{
    g_source.store(source);
}

} // namespace kov::platform
