// What the phone pages of the three small dialects (Compact HTML, WML and
// XHTML) share: the two history pages worked out once, independent of the
// markup (which message or picture a page shows and where each of its five
// menu entries leads), and the numbered menu entries with access keys.
// Every link query is built from values the history's checks accepted, so a
// page links nowhere its own query did not lead.
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"
#include "web/history_navigator.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

class HttpServiceModule;

inline constexpr char kNoAlarmMessages[] = "No alarm messages";
inline constexpr char kPhoneLogo[] = "/kovrasmall.gif";

// One entry of a history page's menu; an entry that does not apply is left
// out and its place kept by a bare line break.
struct PhoneMenuEntry {
    std::string address; // plain: the page escapes its ampersands
    std::string text;
};
using PhoneMenu = std::array<std::optional<PhoneMenuEntry>, 5>;

// The last-alarm page: one alarm message and the way to its neighbours and
// its pictures.
struct LastAlarmPage {
    std::optional<std::string> message; // the message text as read; nullopt when there is no message
    PhoneMenu menu;
};
// The picture page: one stored picture of an alarm and the way through the
// alarm's pictures of all cameras.
struct PicturePage {
    int camera { 0 };
    std::string picture;      // the eight-digit name
    std::string camera_name;  // as stored, empty without a record
    std::string gif_address;  // "/Cam<c>/JPG/<p>.gif"
    PhoneMenu menu;
};

// The pages of `query` with the dialect's page addresses ("chtml", "wml" or
// "xhtml"); nullopt when the query is not one the history pages may use.
std::optional<LastAlarmPage> last_alarm_page(HistoryNavigator&, std::string_view query, std::string_view extension);
std::optional<PicturePage> picture_page(HistoryNavigator&, SettingsStore&, CameraSettings&, std::string_view query,
    std::string_view extension);

// "[k] <a href=...accesskey=...>text</a>" and the line break; `text` and
// `address` are written as given (escaped by the caller).
std::string numbered_entry(int key, std::string_view address, std::string_view text, std::string_view line_break,
    bool single_quotes = false);
// The five entries of a history menu, numbered with access keys (Compact
// HTML, XHTML) or plain (WML); an entry that does not apply is a bare break.
std::string history_menu(const PhoneMenu&, bool numbered, std::string_view line_break);

// Sets the actions of the Compact HTML, WML and XHTML pages in the module's
// table of dynamic names. A history page whose query is not valid answers
// with the index page of its dialect.
void install_phone_pages(HttpServiceModule&);

} // namespace kov::web
