/*
 * Builds the WML cards for phones as text: index, live picture, alarm state, last alarm and
 * recorded pictures. Each page is a card start, an opened paragraph, its lines and links, and the
 * common end. The first three hand the text back through `body`; the two history pages write into
 * the request and clear `generated` when there is nothing to show. The data come from the settings
 * store, the camera settings and a HistoryNavigator made for each page.
 */
#include "web/wml_page_builder.h"

#include "foundation/markup_escape.h"
#include "platform/file_names.h"
#include "web/history_navigator.h"
#include "web/page_builder.h"
#include "web/phone_pages.h"
#include "web/request.h"

namespace kov::web {

namespace {

constexpr char kBreak[] = "<br/>";
constexpr char kHistoryBreak[] = "<br />";
constexpr char kParagraph[] = "<p align=\"center\">\r\n";
// Closes a paragraph as well as the card, so a page must have one open when it appends this.
constexpr char kDeckEnd[] = "</p>\r\n</card>\r\n</wml>\r\n";
// Tenths of a second: the card reloads every 10 s.
constexpr char kTimerValue[] = "100";

// The prolog and the card's start; with `reload`, the timer that goes there.
std::string card_start(std::string_view id, std::string_view title, std::string_view reload = "")
{
    std::string card = wml_prolog() + "<card id=\"" + std::string(id) + "\" title=\"" + std::string(title)
        + "\" newcontext=\"true\">\r\n";
    // The timer only exists with a reload address; the event names where to go when it runs out.
    if (!reload.empty()) {
        card += "<onevent type=\"ontimer\"><go href=\"" + std::string(reload) + "\"/></onevent>\r\n";
        card += "<timer value=\"" + std::string(kTimerValue) + "\"/>\r\n";
    }
    return card;
}

// Puts both texts in as they are, so a caller must escape anything that may hold markup, as the
// index page does with camera names.
std::string link(std::string_view address, std::string_view text)
{
    return "<a href=\"" + std::string(address) + "\">" + std::string(text) + "</a>";
}

std::string state_line(AlarmState state)
{
    return " " + std::string(kAlarmStateLabel) + std::string(page_state_word(state));
}

} // namespace

WmlPageBuilder::WmlPageBuilder() = default;
WmlPageBuilder::~WmlPageBuilder() = default;

void WmlPageBuilder::BuildIndexPage(std::string& body)
{
    std::string page = card_start("home", kPageTitle) + kParagraph;
    page += state_line(m_store.GetAlarmState()) + kBreak + "\r\n";
    for (const auto& camera : enabled_cameras(m_store, m_camera)) {
        page += link("/" + std::string(platform::kCameraFolderPrefix) + std::to_string(camera.number) + "/live.wml",
                    wml_escaped(camera.name) + " live")
            + kBreak + "\r\n";
    }
    page += link("/lastalarm.wml", "Latest alarm") + kBreak + "\r\n";
    page += link("/state.wml", "KOVRA Alarm state") + "\r\n";
    page += kDeckEnd;
    // The page is built aside and moved over at the end, so `body` is not touched until the text
    // is complete.
    body = std::move(page);
}

void WmlPageBuilder::BuildLivePage(std::string& body)
{
    // The reload address is relative, so it stays in the folder the page was requested from, and
    // one text serves every camera.
    std::string page = card_start("cam", kPageTitle, "live.wml") + kParagraph;
    page += "<img src=\"" + std::string(platform::kLiveWbmp) + "\" alt=\"\"/>\r\n</p>\r\n" + kParagraph;
    page += link("live.wml", "Refresh") + kBreak + "\r\n";
    page += link("/lastalarm.wml", "Latest alarm") + kBreak + "\r\n";
    page += link("/index.wml", "Home") + "\r\n";
    page += kDeckEnd;
    body = std::move(page);
}

// The two rights are separate: `command_right` governs whether the query is carried out,
// `switch_right` only whether the command links are shown. A page can therefore offer the links
// while its own request was not allowed to act.
void WmlPageBuilder::BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body)
{
    const AlarmState now = state_after_command(m_store, command_right, query);
    // The command has run by now, so the card shows its result. The timer goes to the address
    // without a query; otherwise the command would be repeated with each reload.
    std::string page = card_start("state", "KOVRA Alarm state", "/state.wml") + kParagraph;
    page += state_line(now) + kBreak + "\r\n";
    if (switch_right != 0) {
        for (const auto& command : state_command_links(now))
            page += link(std::string("state.wml?") + command.query, command.text) + kBreak + "\r\n";
    }
    page += link("/index.wml", "Home") + "\r\n";
    page += kDeckEnd;
    body = std::move(page);
}

void WmlPageBuilder::BuildLastAlarmPage(CRequest& r)
{
    HistoryNavigator navigator;
    auto history = last_alarm_page(navigator, r.query, "wml");
    if (!history) {
        // Marks the request as having no generated page and leaves `body_text` alone.
        r.generated = false;
        return;
    }
    std::string page = card_start("alarmhistory", "Alarm history") + kParagraph;
    // Only a stored message is escaped; the fallback is fixed text.
    page += (history->message ? wml_escaped(*history->message) : std::string(kNoAlarmMessages)) + kHistoryBreak + "\r\n";
    page += history_menu(history->menu, false, kHistoryBreak);
    page += kDeckEnd;
    r.body_text = HistoryNavigator::EscapeAmpersands(page);
}

void WmlPageBuilder::BuildPicturePage(CRequest& r)
{
    HistoryNavigator navigator;
    auto picture = picture_page(navigator, m_store, m_camera, r.query, "wml");
    if (!picture) {
        r.generated = false;
        return;
    }
    // Swaps the last three characters, so an address ending in "1.gif" ends in "1.wbmp". It relies
    // on the address having a three-letter extension.
    std::string wbmp = picture->gif_address.substr(0, picture->gif_address.size() - 3) + "wbmp";
    std::string page = card_start("history", "Picture  history") + kParagraph;
    // The picture gets a paragraph of its own, and a second one is opened for the texts and the
    // menu.
    page += "<img src=\"" + wbmp + "\" alt=\"\"/>\r\n</p>\r\n" + kParagraph;
    page += wml_escaped(picture->camera_name) + kHistoryBreak + picture->picture + kHistoryBreak + "\r\n";
    page += history_menu(picture->menu, false, kHistoryBreak);
    page += kDeckEnd;
    r.body_text = HistoryNavigator::EscapeAmpersands(page);
}

} // namespace kov::web
