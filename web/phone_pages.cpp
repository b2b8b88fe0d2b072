/*
 * Serves the phone pages in three dialects that differ only in their builder and extension.
 * install_phone_pages registers five page names per dialect, and each action makes a builder for
 * the request and lets it fill the body. last_alarm_page and picture_page turn a history query
 * into content free of any dialect, including a menu of five fixed places, and history_menu writes
 * such a menu out as links. A query they refuse gives nullopt instead of a page.
 */
#include "web/phone_pages.h"

#include "platform/file_names.h"
#include "web/address_answerer.h"
#include "web/chtml_page_builder.h"
#include "web/dynamic_names.h"
#include "web/http_service_module.h"
#include "web/page_builder.h"
#include "web/request_socket.h"
#include "web/web_state_command.h"
#include "web/wml_page_builder.h"
#include "web/xhtml_page_builder.h"

namespace kov::web {

namespace {

std::string page_address(std::string_view page, std::string_view extension)
{
    return std::string(page) + "." + std::string(extension);
}

// Starts with a slash, so the link works from any folder; camera 3 gives the camera folder prefix,
// then "3/live." and the extension.
std::string live_address(int camera, std::string_view extension)
{
    return "/" + std::string(platform::kCameraFolderPrefix) + std::to_string(camera) + "/"
        + page_address("live", extension);
}

std::string home_address(std::string_view extension)
{
    return "/" + page_address("index", extension);
}

// The camera a link query ("?b=...&c=N&p=...") names.
std::optional<int> camera_of_link(std::string_view link)
{
    // Takes both a whole link and a bare query, since picture_page passes the request's query and
    // last_alarm_page a message link.
    if (link.starts_with("?"))
        link.remove_prefix(1);
    auto value = query_value(link, "c=");
    if (!value)
        return std::nullopt;
    auto number = camera_number_of_subkey(value->text);
    // Sub-key names may have three digits, but a link's number at most two: "7" and "07" pass,
    // "007" does not.
    if (!number || value->text.size() > 2)
        return std::nullopt;
    return number;
}

// The link query of the message at `stamp`.
std::string message_link_of(HistoryNavigator& navigator, const std::string& stamp)
{
    // A stamp that cannot be parsed gives an empty link, and the address then goes without a
    // query.
    auto time = HistoryNavigator::ParseStamp(stamp);
    return time ? navigator.MessageLink(*time) : std::string();
}

} // namespace

// Finds the message to show first, then builds the menu around its time. Without any message the
// page is still made, with its message left as it was initialised.
std::optional<LastAlarmPage> last_alarm_page(HistoryNavigator& navigator, std::string_view query, std::string_view extension)
{
    if (!navigator.IsValidHistoryQuery(query))
        return std::nullopt;
    LastAlarmPage page;
    // The message at the "b=" time, or else the latest one before it.
    platform::SystemTime shown = HistoryNavigator::GetBegin(query);
    std::string file = navigator.MessageFileAt(shown);
    if (file.empty()) {
        if (auto previous = navigator.PreviousMessageTime(shown)) {
            // Moving `shown` to the message found makes the previous and next links count from
            // what is displayed, not from the time asked for. The dereference relies on
            // PreviousMessageTime giving a stamp that ParseStamp accepts.
            shown = *HistoryNavigator::ParseStamp(*previous);
            file = navigator.MessageFileAt(shown);
        }
    }
    if (!file.empty())
        page.message = HistoryNavigator::ReadMessage(file);

    const std::string link = navigator.MessageLink(shown);
    // The camera is known only through the message's link; without one, places 0 and 3, Live and
    // Pictures, stay empty.
    const auto camera = camera_of_link(link);
    if (camera)
        page.menu[0] = PhoneMenuEntry { live_address(*camera, extension), "Live" };
    if (auto previous = navigator.PreviousMessageTime(shown))
        page.menu[1] = PhoneMenuEntry { page_address("lastalarm", extension) + message_link_of(navigator, *previous),
            "Previous alarm" };
    if (auto next = navigator.NextMessageTime(shown))
        page.menu[2] = PhoneMenuEntry { page_address("lastalarm", extension) + message_link_of(navigator, *next),
            "Next alarm" };
    if (camera)
        page.menu[3] = PhoneMenuEntry { page_address("picture", extension) + link, "Pictures" };
    // The place in the menu is also the access key, so Home is key 4 on both history pages,
    // whichever entries are missing.
    page.menu[4] = PhoneMenuEntry { home_address(extension), "Home" };
    return page;
}

std::optional<PicturePage> picture_page(HistoryNavigator& navigator, SettingsStore& store, CameraSettings& camera,
    std::string_view query, std::string_view extension)
{
    if (!navigator.IsValidPictureQuery(query))
        return std::nullopt;
    auto gif = HistoryNavigator::GifAddress(query);
    auto begin = query_value(query, "b=");
    auto number = camera_of_link(query);
    auto name = query_value(query, "p=");
    // Being valid is not enough: the picture's address, begin time, camera and picture name must
    // each be found, or no page is made.
    if (!gif || !begin || !number || !name)
        return std::nullopt;
    PicturePage page;
    page.camera = *number;
    page.picture = std::string(name->text);
    page.camera_name = recorded_camera_name(store, camera, *number);
    page.gif_address = *gif;

    // The alarm's own keys, each value as the checks accepted it.
    std::string alarm = "?b=" + std::string(begin->text);
    // The end time is optional and is carried along only when the query has it. The picture links
    // below are appended straight to this text, so they have to bring their own separator.
    if (auto end = query_value(query, "e="))
        alarm += "&e=" + std::string(end->text);
    const std::string pictures = page_address("picture", extension);

    page.menu[0] = PhoneMenuEntry { live_address(*number, extension), "Live" };
    if (auto previous = navigator.PreviousPictureLink(query))
        page.menu[1] = PhoneMenuEntry { pictures + alarm + *previous, "Previous picture" };
    if (auto next = navigator.NextPictureLink(query))
        page.menu[2] = PhoneMenuEntry { pictures + alarm + *next, "Next picture" };
    // Leads back from the picture to the message of the same alarm, looked up by the begin time;
    // an empty link leaves place 3 blank.
    const std::string message = navigator.MessageLink(HistoryNavigator::GetBegin(query));
    if (!message.empty())
        page.menu[3] = PhoneMenuEntry { page_address("lastalarm", extension) + message, "Alarm message" };
    page.menu[4] = PhoneMenuEntry { home_address(extension), "Home" };
    return page;
}

std::string numbered_entry(int key, std::string_view address, std::string_view text, std::string_view line_break,
    bool single_quotes)
{
    // Only the address takes the chosen quote; the access key stays in double quotes either way.
    const char quote = single_quotes ? '\'' : '"';
    const std::string k = std::to_string(key);
    return "[" + k + "] <a href=" + quote + std::string(address) + quote + " accesskey=\"" + k + "\">" + std::string(text)
        + "</a>" + std::string(line_break) + "\r\n";
}

std::string history_menu(const PhoneMenu& menu, bool numbered, std::string_view line_break)
{
    std::string text;
    for (size_t k = 0; k < menu.size(); ++k) {
        // An empty place still gives a line, so the other entries keep their rows. The numbers do
        // not close up either: with place 1 empty the keys are 0, 2, 3 and 4.
        if (!menu[k])
            text += std::string(line_break) + "\r\n";
        else if (numbered)
            text += numbered_entry(int(k), menu[k]->address, menu[k]->text, line_break);
        else
            text += "<a href=\"" + menu[k]->address + "\">" + menu[k]->text + "</a>" + std::string(line_break) + "\r\n";
    }
    return text;
}

namespace {

// The actions of one dialect: `Builder` makes its pages, `make` makes a
// builder for a request.
template<typename Builder, typename Make>
void install_dialect(DynamicNames& names, std::string_view extension, Make make)
{
    // Wraps a build step into the handler that the names table calls. Both `make` and `build` are
    // captured by value, because the handler runs long after install_dialect has returned.
    auto action = [make](auto build) {
        return [make, build](CRequestSocket& socket, const AdmittedAddress&) {
            CRequest& r = socket.request();
            Builder builder = make(r);
            // Set before the build step, so that the step can clear it to say that it made no
            // page.
            r.generated = true;
            build(builder, r);
            // A history query that is not valid shows the dialect's index.
            if (!r.generated) {
                r.generated = true;
                builder.BuildIndexPage(r.body_text);
            }
        };
    };
    names.set_action(page_address("index", extension), action([](Builder& b, CRequest& r) { b.BuildIndexPage(r.body_text); }));
    names.set_action(page_address("live", extension), action([](Builder& b, CRequest& r) { b.BuildLivePage(r.body_text); }));
    names.set_action(page_address("state", extension), action([](Builder& b, CRequest& r) {
        const int32_t right = r.may_switch_alarm ? 1 : 0;
        // The first right tells what the user may do, the second what this request may carry out.
        // A user with the right whose request may_carry_out_state_command turns down gives 1 and
        // 0.
        b.BuildStatePage(right, may_carry_out_state_command(r) ? right : 0, r.query, r.body_text);
    }));
    names.set_action(page_address("lastalarm", extension), action([](Builder& b, CRequest& r) { b.BuildLastAlarmPage(r); }));
    names.set_action(page_address("picture", extension), action([](Builder& b, CRequest& r) { b.BuildPicturePage(r); }));
}

} // namespace

void install_phone_pages(HttpServiceModule& module)
{
    DynamicNames& names = module.address_answerer().dynamic_names();
    install_dialect<ChtmlPageBuilder>(names, "chtml", [](const CRequest&) { return ChtmlPageBuilder(); });
    install_dialect<WmlPageBuilder>(names, "wml", [](const CRequest&) { return WmlPageBuilder(); });
    install_dialect<XhtmlPageBuilder>(names, "xhtml", [](const CRequest& r) {
        // A missing header becomes nullopt and not an empty string, the difference on which
        // xhtml_head decides whether to declare a content type.
        return XhtmlPageBuilder(r.HasHeader("accept") ? std::optional<std::string>(r.GetHeader("accept")) : std::nullopt);
    });
}

} // namespace kov::web
