// The decks of WAP phones, WML 1.1, one card each: home ("index.wml"), a
// camera's live picture as WBMP (/Cam<n>/live.wml), the alarm state
// ("state.wml") and the two history cards ("lastalarm.wml",
// "picture.wml"). Links are plain, without entry numbers or access keys; the
// live and state cards reload themselves by a timer. Every outside text is
// written in WML's form (numeric references above 0x7F, "$" doubled), so a
// deck is well formed whatever encoding a gateway assumes. One builder per
// request.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov::web {

class CRequest;

class WmlPageBuilder {
public:
    WmlPageBuilder();
    virtual ~WmlPageBuilder();
    WmlPageBuilder(const WmlPageBuilder&) = delete;
    WmlPageBuilder& operator=(const WmlPageBuilder&) = delete;

    void BuildIndexPage(std::string& body);
    void BuildLivePage(std::string& body);
    // As the Compact HTML state page; the card's timer goes to the bare
    // "/state.wml".
    void BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body);
    // As the Compact HTML history pages; the picture is the WBMP form.
    void BuildLastAlarmPage(CRequest&);
    void BuildPicturePage(CRequest&);

private:
    SettingsStore m_store;
    CameraSettings m_camera;
};

} // namespace kov::web
