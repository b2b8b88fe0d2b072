// The pages of Compact HTML phones (i-mode and the like): the home page with
// one entry per enabled camera ("index.chtml"), a camera's live picture
// (/Cam<n>/live.chtml), the alarm state with its switching entries
// ("state.chtml"), and the two history pages that step through the alarm
// messages ("lastalarm.chtml") and their stored pictures ("picture.chtml").
// Every page is a short menu whose entries carry access keys, so that a
// phone user picks them with the number keys. One builder per request.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov::web {

class CRequest;

class ChtmlPageBuilder {
public:
    ChtmlPageBuilder();
    virtual ~ChtmlPageBuilder();
    ChtmlPageBuilder(const ChtmlPageBuilder&) = delete;
    ChtmlPageBuilder& operator=(const ChtmlPageBuilder&) = delete;

    void BuildIndexPage(std::string& body);
    void BuildLivePage(std::string& body);
    // Carries out the query's command with `command_right` (the session's
    // right, or 0 when the request may not carry out commands), then shows
    // the state and, by the session's own `switch_right`, the entries. The
    // page reloads itself without the query, so a command runs once.
    void BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body);
    // The history pages read the request's query and fill its body; a query
    // they may not use clears its generated flag and leaves the body alone.
    void BuildLastAlarmPage(CRequest&);
    void BuildPicturePage(CRequest&);

private:
    SettingsStore m_store;
    CameraSettings m_camera;
};

} // namespace kov::web
