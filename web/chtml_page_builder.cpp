/*
 * Builds each phone page as one string from shared pieces: a head, the logo, the content, numbered
 * menu entries and a common end. The index, live and state pages replace the caller's body text,
 * while the two history pages work on the request, reading its query and filling its body_text.
 * Settings and camera data come from the builder's own two members; a history page makes a fresh
 * navigator for each call.
 */
#include "web/chtml_page_builder.h"

#include "foundation/markup_escape.h"
#include "platform/file_names.h"
#include "web/history_navigator.h"
#include "web/page_builder.h"
#include "web/phone_pages.h"
#include "web/request.h"

namespace kov::web {

namespace {

constexpr char kBreak[] = "<br>";
constexpr char kPageEnd[] = "</body>\r\n</html>\r\n";
constexpr int kPhoneRefreshSeconds = 10;

std::string centred_logo()
{
    return "<center><img src=\"" + std::string(kPhoneLogo) + "\" border=\"0\" alt=\"\"></center>\r\n";
}

// Used by both the index and the state page, so the two word the alarm state alike.
std::string state_line(AlarmState state)
{
    return "<b><font face=\"Arial\">" + std::string(kAlarmStateLabel) + std::string(page_state_word(state)) + "</font></b>";
}

} // namespace

ChtmlPageBuilder::ChtmlPageBuilder() = default;
ChtmlPageBuilder::~ChtmlPageBuilder() = default;

void ChtmlPageBuilder::BuildIndexPage(std::string& body)
{
    std::string page = chtml_head(kPageTitle) + "</head>\r\n<body>\r\n" + centred_logo();
    page += "<center>" + state_line(m_store.GetAlarmState()) + "</center>\r\n";
    // Keys run on from the cameras to the fixed entries: with three cameras they are 0 to 2, "Last
    // alarm" gets 3 and "Alarm state" 4.
    int key = 0;
    for (const auto& camera : enabled_cameras(m_store, m_camera)) {
        page += numbered_entry(key++, "/" + std::string(platform::kCameraFolderPrefix) + std::to_string(camera.number) + "/live.chtml",
            html_escaped(camera.name) + " live", kBreak, true);
    }
    page += numbered_entry(key, "lastalarm.chtml", "Last alarm", kBreak);
    page += numbered_entry(key + 1, "state.chtml", "Alarm state", kBreak);
    page += kPageEnd;
    body = std::move(page);
}

void ChtmlPageBuilder::BuildLivePage(std::string& body)
{
    std::string page = chtml_head(kPageTitle, kPhoneRefreshSeconds) + "</head>\r\n<body>\r\n" + centred_logo();
    page += "<center><img src=\"" + std::string(platform::kLiveGif) + "\" border=\"0\" alt=\"\"></center>\r\n";
    page += "<center>Live</center>\r\n";
    page += numbered_entry(0, "live.chtml", "Refresh", kBreak);
    page += numbered_entry(1, "lastalarm.chtml", "Last alarm", kBreak);
    // Home needs the leading "/": this page lies in a camera's folder, where a plain "index.chtml"
    // would point into that folder. "live.chtml" above is relative for the same reason, so a
    // refresh stays with the same camera.
    page += numbered_entry(2, "/index.chtml", "Home", kBreak);
    page += kPageEnd;
    body = std::move(page);
}

void ChtmlPageBuilder::BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body)
{
    // The command must run before anything is built, so that the state line and the entries below
    // show its outcome.
    const AlarmState now = state_after_command(m_store, command_right, query);
    std::string page = chtml_head("alarm state");
    page += "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"" + std::to_string(kPhoneRefreshSeconds) + ";URL=state.chtml\">\r\n";
    page += "</head>\r\n<body>\r\n<center>\r\n<img src=\"" + std::string(platform::kLogoGif) + "\" border=\"0\" alt=\"\">"
        + kBreak + "\r\n" + state_line(now) + kBreak + kBreak + "\r\n";
    if (switch_right != 0) {
        // Command entries count from 0 and the fixed entries below hold keys 2 and 3, so more than
        // two commands would give a key twice.
        int key = 0;
        for (const auto& command : state_command_links(now))
            page += numbered_entry(key++, std::string("state.chtml?") + command.query, command.text, kBreak);
    }
    page += numbered_entry(2, "state.chtml", "Refresh", kBreak);
    page += numbered_entry(3, "index.chtml", "Home", kBreak);
    page += "</center>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

void ChtmlPageBuilder::BuildLastAlarmPage(CRequest& r)
{
    HistoryNavigator navigator;
    auto history = last_alarm_page(navigator, r.query, "chtml");
    if (!history) {
        // With the flag cleared, the address mapping looks for a stored file instead of sending a
        // generated page.
        r.generated = false;
        return;
    }
    std::string page = chtml_head(kPageTitle) + "</head>\r\n<body>\r\n" + centred_logo();
    page += "<center><p>" + (history->message ? html_escaped(*history->message) : std::string(kNoAlarmMessages)) + "</p>"
        + kBreak + "</center>\r\n";
    page += history_menu(history->menu, true, kBreak);
    page += kPageEnd;
    // Runs once over the finished page, so the links in the menu are covered too. The index, live
    // and state pages go out without this pass.
    r.body_text = HistoryNavigator::EscapeAmpersands(page);
}

void ChtmlPageBuilder::BuildPicturePage(CRequest& r)
{
    HistoryNavigator navigator;
    auto picture = picture_page(navigator, m_store, m_camera, r.query, "chtml");
    if (!picture) {
        r.generated = false;
        return;
    }
    std::string page = chtml_head(kPageTitle) + "</head>\r\n<body>\r\n" + centred_logo();
    page += "<center><img src=\"" + picture->gif_address + "\" border=\"0\" alt=\"\"></center>\r\n";
    page += "<center><p>" + html_escaped(picture->camera_name) + kBreak + picture->picture + "</p>" + kBreak
        + "</center>\r\n";
    page += history_menu(picture->menu, true, kBreak);
    page += kPageEnd;
    r.body_text = HistoryNavigator::EscapeAmpersands(page);
}

} // namespace kov::web
