// The pages desktop browsers see: the camera index ("index.html"), the alarm
// state page with its switching links ("state.html"), and per camera
// (/Cam<n>/) the live pages ("live.html" and "livepopup.html" refresh their
// picture by script, "live2.html" and "large.html" every 60 s) and the page
// that embeds the camera control on the camera's stream
// ("livepopupmovie.html") and the player of its stored pictures
// ("alarm.html"). One builder per request, on the server's thread;
// each page reads the state and the camera records afresh.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov::web {

class CRequest;
class HistoryNavigator;
class HttpServiceModule;

// The code base of the camera control, a static file of the web root.
inline constexpr char kCameraControlClassId[] = "CLSID:C79D3167-6133-4e7c-821C-5C114611022D";
inline constexpr char kCameraControlVersion[] = "#VERSION=3,2,2,0";

class HtmlPageBuilder {
public:
    // `port` goes into the absolute addresses of the pop-ups and the camera
    // control; `folder_listing` adds the "Directory browsing" links.
    HtmlPageBuilder(int port, bool folder_listing);
    virtual ~HtmlPageBuilder();
    HtmlPageBuilder(const HtmlPageBuilder&) = delete;
    HtmlPageBuilder& operator=(const HtmlPageBuilder&) = delete;

    // `host` is the request's host as the request handling decided it.
    void BuildIndexPage(std::string_view host, std::string& body);
    // Carries out the query's command with `command_right` (the session's
    // right, or 0 when the request may not carry out commands), then shows
    // the state and, by the session's own `switch_right`, the links.
    void BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body);
    void BuildLivePage(std::string& body);
    void BuildLive2Page(std::string& body);
    void BuildLargePage(std::string& body);
    void BuildLivePopupPage(std::string_view camera, std::string& body);
    void BuildCameraControlPage(std::string_view camera, std::string_view host, std::string& body);
    // The player of camera `camera`'s stored pictures, for one alarm (the
    // query's "b=" and "e=") or all of them; without a query the latest
    // alarm. `first_visit` is the session's: the page then tells the browser
    // it found. False, and nothing written, when the query is invalid.
    bool BuildPicturePlayerPage(HistoryNavigator&, int camera, std::string_view query, bool first_visit, std::string& body);

private:
    // The name of camera `camera` (decimal text), empty without a record.
    std::string camera_name(std::string_view camera);
    std::string version_cell(bool in_camera_folder);
    std::string alarm_state_line(AlarmState);
    std::string server_address(std::string_view host) const;

    SettingsStore m_store;
    CameraSettings m_camera;
    int m_port;
    bool m_folder_listing;
};

// Sets the actions of the HTML pages in the module's table of dynamic names.
void install_html_pages(HttpServiceModule&);

} // namespace kov::web
