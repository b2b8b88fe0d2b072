// The start page of the alarm site, "Data/index.html" under the installation
// root: the logo and version, one row per camera that raises alarms (enabled
// and not recording) linking to its alarm page, and the history link. The web
// server serves it and the connection module uploads it; the camera engines
// rewrite it whenever they prepare their folders. Blocks at most for the
// page's bounded open; one object per thread.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/result.h"

#include <string>

namespace kov {

// How long an open of the page that others hold is tried again.
inline constexpr platform::Millis kIndexPageOpenBound { 5000 };

class CameraIndexPage {
public:
    // Writes the whole page from its start and cuts what an older, longer
    // page left behind. When the page cannot be opened within the bound the
    // old page stays, and the failure is logged and returned.
    platform::Status Write();

    // The page's bytes for the camera records as they are stored now.
    std::string Content();

private:
    SettingsStore m_store;
    CameraSettings m_camera;
};

} // namespace kov
