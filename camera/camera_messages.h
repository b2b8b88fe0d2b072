// A camera's alarm messages: written into its pre-alarm folder when motion
// starts a detection cycle ("KOVRA Alarm ", or "KOVRA Motion " for a camera
// that records), and at posting moved to the history in "PostBox/Messages"
// and, for an alarming camera, copied into the post box, where the engine
// sees them and raises the alarm. Only while the system is On; in any other
// state a waiting message is dropped. Every file is published whole under a
// name of its own. Frame thread only.
#pragma once

#include "camera/picture_folders.h"
#include "foundation/camera_settings.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"
#include "platform/result.h"

#include <string>
#include <string_view>

namespace kov {

class CameraMessages {
public:
    // Both must outlive the object.
    CameraMessages(const PictureFolders&, SettingsStore&);

    // The message for `text` in the pre-alarm folder; returns its path.
    platform::Result<std::string> WriteMessage(std::string_view text, CameraMode, TimeBase);
    // Posts (state On) or drops (any other state) every waiting message.
    void PostMessages(AlarmState, CameraMode);

private:
    const PictureFolders& m_folders;
    SettingsStore& m_store;
};

} // namespace kov
