// Posts a camera's waiting alarm messages as its engine does at posting, in
// state On, and is killed (SIGKILL, by itself) right after the step named,
// as a crash or a power cut would end it there.
//   camera_posting CAMERA alarming|recording none|read|post-box|history|removed
// Says "posted" when it was not killed.
#include "camera/camera_messages.h"
#include "camera/picture_folders.h"
#include "foundation/settings_store.h"

#include <csignal>
#include <cstdio>
#include <string>

using namespace kov;

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const int camera = std::stoi(argv[1]);
    const CameraMode mode = std::string(argv[2]) == "recording" ? CameraMode::Recording : CameraMode::Alarming;
    const std::string kill_at = argv[3];

    SettingsStore store;
    PictureFolders folders(store.RootFolder(), camera);
    CameraMessages messages(folders, store);
    messages.set_step_observer([&](CameraMessages::PostStep step) {
        const char* name = step == CameraMessages::PostStep::MessageRead ? "read"
            : step == CameraMessages::PostStep::PostBoxCopy              ? "post-box"
            : step == CameraMessages::PostStep::HistoryCopy              ? "history"
                                                                         : "removed";
        if (kill_at == name)
            std::raise(SIGKILL);
    });
    messages.PostMessages(AlarmState::On, mode);
    std::printf("posted\n");
    return 0;
}
