// The pages of phones that read XHTML Basic 1.0: the same menus, access keys
// and history as the Compact HTML pages ("index.xhtml", /Cam<n>/live.xhtml,
// "state.xhtml", "lastalarm.xhtml", "picture.xhtml"), written as XML. The
// content type is declared in the page only when the request has an
// "accept" header, by what that header names. Every outside text is escaped
// in the XHTML form, so that a browser that reads the page as XML never
// meets a stray "&" or "<". One builder per request.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

class CRequest;

class XhtmlPageBuilder {
public:
    // `accept` is the request's "accept" header, nullopt when it has none.
    explicit XhtmlPageBuilder(std::optional<std::string> accept);
    virtual ~XhtmlPageBuilder();
    XhtmlPageBuilder(const XhtmlPageBuilder&) = delete;
    XhtmlPageBuilder& operator=(const XhtmlPageBuilder&) = delete;

    void BuildIndexPage(std::string& body);
    void BuildLivePage(std::string& body);
    // As the Compact HTML state page; it reloads "state.xhtml" without the
    // query.
    void BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body);
    void BuildLastAlarmPage(CRequest&);
    void BuildPicturePage(CRequest&);

private:
    SettingsStore m_store;
    CameraSettings m_camera;
    std::optional<std::string> m_accept;
};

} // namespace kov::web
