/*
 * Each method here composes a complete XHTML page in a local string, from the head through a
 * paragraph or more of content and numbered links to the closing tags. The index, live and state
 * pages replace the caller's body once complete. The two history pages take their data from a
 * navigator made for that call and report through the request: either body_text is set, or
 * generated becomes false.
 */
#include "web/xhtml_page_builder.h"

#include "foundation/markup_escape.h"
#include "platform/file_names.h"
#include "web/history_navigator.h"
#include "web/page_builder.h"
#include "web/phone_pages.h"
#include "web/request.h"

namespace kov::web {

namespace {

constexpr char kBreak[] = "<br />";
// Closes the head, so a page's own meta tags have to be appended before this.
constexpr char kBodyStart[] = "</head>\r\n<body>\r\n";
constexpr char kPageEnd[] = "</body>\r\n</html>\r\n";
constexpr int kPhoneRefreshSeconds = 10;

// The address goes into the attribute unescaped, so it must hold no quotes or markup; the callers
// here pass constants.
std::string logo(std::string_view address)
{
    return "<img src=\"" + std::string(address) + "\" alt=\"\" />";
}

std::string state_line(AlarmState state)
{
    return "<b>" + std::string(kAlarmStateLabel) + std::string(page_state_word(state)) + "</b>" + kBreak;
}

} // namespace

XhtmlPageBuilder::XhtmlPageBuilder(std::optional<std::string> accept)
    : m_accept(std::move(accept))
{
}

XhtmlPageBuilder::~XhtmlPageBuilder() = default;

void XhtmlPageBuilder::BuildIndexPage(std::string& body)
{
    std::string page = xhtml_head(kPageTitle, m_accept) + kBodyStart + "<p>\r\n";
    page += logo(kPhoneLogo) + kBreak + "\r\n" + state_line(m_store.GetAlarmState()) + "\r\n";
    // Numbers run on from the cameras to the fixed entries: with two cameras they get 0 and 1, the
    // latest alarm 2 and the alarm state 3.
    int key = 0;
    for (const auto& camera : enabled_cameras(m_store, m_camera)) {
        page += numbered_entry(key++, "/" + std::string(platform::kCameraFolderPrefix) + std::to_string(camera.number) + "/live.xhtml",
            xhtml_escaped(camera.name) + " live", kBreak, true);
    }
    page += numbered_entry(key, "lastalarm.xhtml", "Latest alarm", kBreak);
    page += numbered_entry(key + 1, "state.xhtml", "Alarm state", kBreak);
    page += "</p>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

void XhtmlPageBuilder::BuildLivePage(std::string& body)
{
    std::string page = xhtml_head(kPageTitle, m_accept, kPhoneRefreshSeconds) + kBodyStart + "<p>\r\n";
    page += logo(kPhoneLogo) + kBreak + "\r\n";
    page += "<img src=\"" + std::string(platform::kLiveGif) + "\" alt=\"\" />" + kBreak + "\r\n";
    page += numbered_entry(0, "live.xhtml", "Refresh", kBreak);
    // The live address lies in a camera's folder, so Home needs the leading slash, while the
    // relative Refresh link stays with the same camera.
    page += numbered_entry(1, "/index.xhtml", "Home", kBreak);
    page += "</p>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

void XhtmlPageBuilder::BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body)
{
    // Runs before any output, so that the state line and the links show the state after the
    // command. It is called whatever switch_right is; that right only decides whether command
    // links are written.
    const AlarmState now = state_after_command(m_store, command_right, query);
    std::string page = xhtml_head("alarm state", m_accept);
    // Names the address without a query, so a timed reload does not send the last command again.
    page += "<meta http-equiv=\"Refresh\" content=\"" + std::to_string(kPhoneRefreshSeconds) + ";URL=state.xhtml\" />\r\n";
    page += std::string(kBodyStart) + "<p>\r\n" + logo(platform::kLogoGif) + kBreak + "\r\n" + state_line(now) + kBreak
        + "\r\n";
    if (switch_right != 0) {
        int key = 0;
        for (const auto& command : state_command_links(now))
            page += numbered_entry(key++, std::string("state.xhtml?") + command.query, command.text, kBreak);
    }
    // Fixed numbers: Refresh and Home stay 2 and 3 even when no command links are written.
    page += numbered_entry(2, "state.xhtml", "Refresh", kBreak);
    page += numbered_entry(3, "index.xhtml", "Home", kBreak);
    page += "</p>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

void XhtmlPageBuilder::BuildLastAlarmPage(CRequest& r)
{
    HistoryNavigator navigator;
    auto history = last_alarm_page(navigator, r.query, "xhtml");
    if (!history) {
        r.generated = false;
        return;
    }
    std::string page = xhtml_head(kPageTitle, m_accept) + kBodyStart;
    page += "<p>" + logo(kPhoneLogo) + "</p>\r\n";
    // A history result can come without a message; the fixed text then takes its place.
    page += "<p>" + (history->message ? xhtml_escaped(*history->message) : std::string(kNoAlarmMessages)) + kBreak
        + "</p>\r\n<p>\r\n";
    page += history_menu(history->menu, true, kBreak);
    page += "</p>\r\n";
    page += kPageEnd;
    r.body_text = HistoryNavigator::EscapeAmpersands(page);
}

void XhtmlPageBuilder::BuildPicturePage(CRequest& r)
{
    HistoryNavigator navigator;
    auto picture = picture_page(navigator, m_store, m_camera, r.query, "xhtml");
    if (!picture) {
        r.generated = false;
        return;
    }
    std::string page = xhtml_head(kPageTitle, m_accept) + kBodyStart;
    page += "<p>" + logo(kPhoneLogo) + "</p>\r\n";
    // The picture's address is inserted as it is, ahead of the EscapeAmpersands pass over the
    // finished page.
    page += "<p><img src=\"" + picture->gif_address + "\" alt=\"\" /></p>\r\n";
    page += "<p>" + xhtml_escaped(picture->camera_name) + kBreak + picture->picture + kBreak + "</p>\r\n<p>\r\n";
    page += history_menu(picture->menu, true, kBreak);
    page += "</p>\r\n";
    page += kPageEnd;
    r.body_text = HistoryNavigator::EscapeAmpersands(page);
}

} // namespace kov::web
