// A camera's alarm messages: written into its pre-alarm folder when motion
// starts a detection cycle ("KOVRA Alarm ", or "KOVRA Motion " for a camera
// that records), and at posting, for an alarming camera, first copied into
// the post box, where the engine sees them and raises the alarm, then into
// the history in "PostBox/Messages"; the original goes last. Only while the
// system is On; in any other state a waiting message is dropped. Every file
// is published whole under a name of its own. A step that fails leaves the
// original for the next posting, and a posting cut short at any point leaves
// a copy the engine or the next posting finds: a copy that is already there
// under the message's name is not made again, so a message raises one alarm.
// Frame thread only.
#pragma once

#include "camera/picture_folders.h"
#include "foundation/camera_settings.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"
#include "platform/result.h"

#include <functional>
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

    // The steps of posting one message, in order.
    enum class PostStep { MessageRead, PostBoxCopy, HistoryCopy, OriginalRemoved };
    // Called after each step that was done (tests stop a process there).
    void set_step_observer(std::function<void(PostStep)> observer) { m_step_observer = std::move(observer); }

private:
    void post_one(const std::string& path, const std::string& name, CameraMode mode);
    void step_done(PostStep step);

    const PictureFolders& m_folders;
    SettingsStore& m_store;
    std::function<void(PostStep)> m_step_observer;
};

} // namespace kov
