// Runs camera 3's detection cycle as its engine does, in state On: still
// frames, then motion until the alarm is posted and one frame after, and is
// killed (SIGKILL, by itself) right after the Nth time the step named is
// done, as a crash or a power cut would end it there.
//   camera_storing ENTER_SECONDS STEP N
// STEP: none, prealarm, moved, picture, job, synced (storing), read,
// post-box, history, removed (posting). Says "stored" when it was not killed.
#include "camera/camera_alarm.h"
#include "foundation/camera_settings.h"
#include "platform/clock.h"
#include "platform/jpeg_codec.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>

using namespace kov;

namespace {

std::vector<uint8_t> uniform_picture(uint8_t level)
{
    platform::Frame frame = platform::Frame::black(352, 288);
    std::fill(frame.pixels.begin(), frame.pixels.end(), level);
    auto encoded = platform::encode_jpeg(frame, 75);
    return encoded ? *encoded : std::vector<uint8_t>();
}

const char* step_name(CameraAlarm::StoreStep step)
{
    switch (step) {
    case CameraAlarm::StoreStep::PrealarmPictureWritten: return "prealarm";
    case CameraAlarm::StoreStep::PrealarmPictureMoved: return "moved";
    case CameraAlarm::StoreStep::PictureWritten: return "picture";
    case CameraAlarm::StoreStep::JobWritten: return "job";
    case CameraAlarm::StoreStep::FoldersSynced: return "synced";
    }
    return "";
}

const char* step_name(CameraMessages::PostStep step)
{
    switch (step) {
    case CameraMessages::PostStep::MessageRead: return "read";
    case CameraMessages::PostStep::PostBoxCopy: return "post-box";
    case CameraMessages::PostStep::HistoryCopy: return "history";
    case CameraMessages::PostStep::OriginalRemoved: return "removed";
    }
    return "";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const int enter_seconds = std::stoi(argv[1]);
    const std::string kill_at = argv[2];
    const int kill_count = std::stoi(argv[3]);

    CameraSettings settings;
    settings.SetNumber(3);
    settings.SetName("Garage");
    settings.SetEnabled(1);
    settings.SetMatrixSize(16);
    settings.SetSensitivity(4);
    settings.SetMaskEnabled(0);
    settings.SetTimeInPicture(0);
    settings.SetJpegQuality(75);
    settings.SetCameraMode(CameraMode::Alarming);
    settings.SetLeaveSeconds(0);
    settings.SetNoLeaveDelay(1);
    settings.SetEnterSeconds(enter_seconds);
    settings.SetNoEnterDelay(enter_seconds == 0 ? 1 : 0);

    std::map<std::string, int> done;
    auto count = [&](const char* name) {
        if (name == kill_at && ++done[name] == kill_count)
            std::raise(SIGKILL);
    };
    CameraAlarm alarm(settings, CameraEngineKind::Ip);
    alarm.set_step_observer([&](CameraAlarm::StoreStep step) { count(step_name(step)); });
    alarm.set_post_step_observer([&](CameraMessages::PostStep step) { count(step_name(step)); });
    if (!alarm.PrepareFolders())
        return 3;
    alarm.SetDetect(true);

    const uint8_t levels[] = { 40, 220 };
    auto frame = [&](size_t scene) {
        auto bytes = uniform_picture(levels[scene % 2]);
        platform::JpegPicture picture;
        if (!platform::decode_jpeg(bytes, picture))
            return;
        alarm.ProcessFrame(picture.frame);
        alarm.StorePicture(std::span<const uint8_t>(bytes));
    };
    for (int i = 0; i < 8; ++i)
        frame(0);
    // Motion until the enter delay has run out and the alarm is posted (a
    // bounded number of frames, 10 a second), then one frame more.
    size_t scene = 1;
    for (int i = 0; i < 20 * (enter_seconds + 1) && !alarm.alarm_posted(); ++i) {
        frame(scene++);
        if (!alarm.alarm_posted())
            platform::sleep_for(platform::Millis(100));
    }
    if (!alarm.alarm_posted())
        return 4;
    frame(scene);
    std::printf("stored\n");
    return 0;
}
