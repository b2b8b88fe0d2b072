/*
 * Builds the desktop browser pages as HTML text and ties them to their names in the table of
 * dynamic names. An action makes a builder for its request, and the builder puts the page together
 * in a local string from fixed markup, small helper pieces and values read from the store. Only
 * the finished string is moved into the request's body text, replacing what was there. Pages in a
 * camera folder reach the shared pictures and the index through "../", while the index page sits
 * at the root and prefixes the camera folder instead. The script texts and the page markup depend
 * on each other through element ids, so the two must be changed together.
 */
#include "web/html_page_builder.h"

#include "foundation/markup_escape.h"
#include "platform/file_names.h"
#include "web/address_admission.h"
#include "web/dynamic_names.h"
#include "web/address_answerer.h"
#include "web/http_service_module.h"
#include "web/page_builder.h"
#include "web/request_socket.h"
#include "web/web_state_command.h"

#include <algorithm>

namespace kov::web {

namespace {

// Opens a body and a centre element, which kPageEnd closes again. Pages that need other body
// attributes write their own body tag and must open the centre element themselves, or kPageEnd
// would close one too many.
constexpr char kBodyStart[] = "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\">\r\n<center>\r\n";
constexpr char kPageEnd[] = "</center>\r\n</body>\r\n</html>\r\n";
// The box only states the interval and offers a reload by hand; the timed reload comes from the
// seconds given to html_head(). The number here is fixed text, so a change of kPageRefreshSeconds
// must be repeated in it.
constexpr char kReloadBox[] = "<p><font face=\"Arial\" size=\"1\">Updated automaticly every 60 seconds</font></p>\r\n"
                              "<form><input type=\"button\" value=\"Reload\" style=\"font-size: 8pt; font-family: Arial\" "
                              "onclick=\"window.location.reload()\"></form>\r\n";
// The window is 352 by 288, the same size as the picture and the control in the two pop-up pages,
// which set their margins to 0 so that the content fills it.
constexpr char kPopupFeatures[] = "height=288,width=352,location=0,resizable=0,menubar=0,toolbar=0,status=0";

// The three parts go into the markup unchanged, so a caller must pass text that is already fit for
// HTML. `extra` follows the closing quote of the address directly and therefore has to bring its
// own leading space, as in " onclick=...".
std::string small_link(std::string_view address, std::string_view text, std::string_view extra = "")
{
    return "<a href=\"" + std::string(address) + "\"" + std::string(extra) + "><font face=\"Arial\" size=\"1\">"
        + std::string(text) + "</font></a>";
}

// The picture script of the live pages: two picture buffers take turns, each
// on a fresh address ("live.jpg?N") so that no cache answers; a buffer that
// has not loaded in 10 s is asked again.
constexpr char kPictureScriptStart[] = "<script type=\"text/javascript\">\r\n"
                                       "var pteller = 0;\r\n"
                                       "var mspeed = 100;\r\n"
                                       "var mstop = false;\r\n"
                                       "var iBrowser = -1;\r\n"
                                       "var moviepic = 0;\r\n"
                                       "var buffers = [new Image(), new Image()];\r\n"
                                       "var bufferaddress = [\"\", \"\"];\r\n"
                                       "var bufferstart = [0, 0];\r\n"
                                       "function picname() { var name = \"live.jpg?\" + pteller; pteller++; return name; }\r\n"
                                       "function clock() { return new Date().getTime(); }\r\n"
                                       "function load(n, address) { bufferaddress[n] = address; bufferstart[n] = clock(); buffers[n].src = address; }\r\n"
                                       "function loaded(n) {\r\n"
                                       "  if (iBrowser == 0) return buffers[n].complete;\r\n"
                                       "  if (iBrowser == 1) return buffers[n].naturalHeight != 0;\r\n"
                                       "  return true;\r\n"
                                       "}\r\n"
                                       "function pics() {\r\n"
                                       "  if (navigator.appName.indexOf(\"Explorer\") >= 0) iBrowser = 0;\r\n"
                                       "  else if (navigator.appName.indexOf(\"Netscape\") >= 0) iBrowser = 1;\r\n"
                                       "  else iBrowser = -1;\r\n"
                                       "  load(0, picname());\r\n"
                                       "  load(1, picname());\r\n"
                                       "  setTimeout(movie, mspeed);\r\n"
                                       "}\r\n";

// Completes the script that kPictureScriptStart leaves open: pics() starts the timer for the
// movie() defined here. At first buffer 0 asks for live.jpg?0 and buffer 1 for live.jpg?1; once
// buffer 0 has loaded it is shown, the turn passes to buffer 1, and that one is given live.jpg?2.
// A retry goes through load(), which restarts the 10 s count. stop() lets the timer chain run out,
// and direction() returns early while the movie runs, so that a press on the play button does not
// start a second chain beside it.
constexpr char kLiveMovie[] = "function movie() {\r\n"
                              "  if (loaded(moviepic)) {\r\n"
                              "    document.images[\"videoimage\"].src = bufferaddress[moviepic];\r\n"
                              "    document.getElementById(\"videolink\").href = bufferaddress[moviepic];\r\n"
                              "    var name = document.getElementById(\"picturename\");\r\n"
                              "    name.href = bufferaddress[moviepic];\r\n"
                              "    name.innerHTML = \"live.jpg\";\r\n"
                              "    moviepic = 1 - moviepic;\r\n"
                              "    load(moviepic, picname());\r\n"
                              "  } else if (clock() - bufferstart[moviepic] > 10000) {\r\n"
                              "    load(moviepic, bufferaddress[moviepic]);\r\n"
                              "  }\r\n"
                              "  if (!mstop) setTimeout(movie, mspeed);\r\n"
                              "}\r\n"
                              "function stop() { mstop = true; }\r\n"
                              "function direction(Var) {\r\n"
                              "  if (!mstop) return;\r\n"
                              "  mstop = false;\r\n"
                              "  setTimeout(movie, mspeed);\r\n"
                              "}\r\n"
                              "</script>\r\n";

// The same turn-taking without the links and the stop flag: the pop-up page has no "videolink" or
// "picturename" element, and looking them up would give null and end the script at that step. With
// no stop button the timer is renewed on each pass.
constexpr char kPopupMovie[] = "function movie() {\r\n"
                               "  if (loaded(moviepic)) {\r\n"
                               "    document.images[\"videoimage\"].src = bufferaddress[moviepic];\r\n"
                               "    moviepic = 1 - moviepic;\r\n"
                               "    load(moviepic, picname());\r\n"
                               "  } else if (clock() - bufferstart[moviepic] > 10000) {\r\n"
                               "    load(moviepic, bufferaddress[moviepic]);\r\n"
                               "  }\r\n"
                               "  setTimeout(movie, mspeed);\r\n"
                               "}\r\n"
                               "</script>\r\n";

// Gives the folder without a slash at either end. Used as it is, it is relative to the root, where
// the index page lives; callers add "/" or the server address in front where they need an absolute
// one.
std::string camera_folder_address(int number)
{
    return std::string(platform::kCameraFolderPrefix) + std::to_string(number);
}

} // namespace

HtmlPageBuilder::HtmlPageBuilder(int port, bool folder_listing)
    : m_port(port)
    , m_folder_listing(folder_listing)
{
}

HtmlPageBuilder::~HtmlPageBuilder() = default;

// A page in a camera folder lies one level below the logo, hence the "../". A wrong flag shows as
// a broken picture, not as an error.
std::string HtmlPageBuilder::version_cell(bool in_camera_folder)
{
    std::string logo = in_camera_folder
        ? "<img src=\"../" + std::string(platform::kLogoPicture) + "\" alt=\"logo\" width=\"171\" height=\"43\">"
        : "<img src=\"" + std::string(platform::kLogoPicture) + "\" alt=\"logo\">";
    return logo + "<br>\r\n<font face=\"Arial\" size=\"1\">Version " + html_escaped(m_store.Version()) + "</font>";
}

// Takes the state from the caller instead of reading it, so that the state page can show the very
// state its command led to.
std::string HtmlPageBuilder::alarm_state_line(AlarmState state)
{
    return "<b><font face=\"Arial\">" + std::string(kAlarmStateLabel) + std::string(page_state_word(state))
        + "</font></b>";
}

std::string HtmlPageBuilder::server_address(std::string_view host) const
{
    return "http://" + std::string(host) + ":" + std::to_string(m_port);
}

std::string HtmlPageBuilder::camera_name(std::string_view camera)
{
    // The text is empty when the request's address names no camera. Text that yields no number
    // gives an empty name, and the page is then built with an empty title.
    auto number = camera_number_of_subkey(camera);
    return number ? recorded_camera_name(m_store, m_camera, *number) : std::string();
}

// Writes one table for each enabled camera between a common head and the links to the other pages.
// The cameras are read anew on each call, so a camera that was switched on or off shows at the
// next refresh.
void HtmlPageBuilder::BuildIndexPage(std::string_view host, std::string& body)
{
    std::string page = html_head(kPageTitle, kPageRefreshSeconds) + "</head>\r\n" + kBodyStart;
    page += "<table width=\"100%\" border=\"0\">\r\n<tr><td width=\"33%\"></td><td width=\"33%\" align=\"center\">"
        + version_cell(false) + "</td><td width=\"34%\"></td></tr>\r\n</table>\r\n";
    page += alarm_state_line(m_store.GetAlarmState()) + "<br><br>\r\n";

    const std::string address = server_address(host);
    for (const auto& camera : enabled_cameras(m_store, m_camera)) {
        const std::string folder = camera_folder_address(camera.number);
        std::string window_name = camera.name;
        // The name serves as the window's target name, which must not contain spaces: "Front Door"
        // becomes "Front_Door". Both pop-up links of a camera use the same name, so the second one
        // opens in the window of the first. The visible name further down keeps its spaces.
        std::replace(window_name.begin(), window_name.end(), ' ', '_');
        // Both strings land in a single-quoted script string inside a double-quoted attribute, so
        // a quote in a camera name or host must end neither of them. The lambda refers to this
        // pass's folder and window name and is used only within the pass.
        auto popup = [&](const char* page_name) {
            return " onclick=\"window.open('" + html_script_string_escaped(address + "/" + folder + "/" + page_name)
                + "','" + html_script_string_escaped(window_name) + "','" + kPopupFeatures + "')\"";
        };
        // Writes one cell only: the other two columns of these rows are already taken by the cells
        // that span seven rows.
        auto row = [](const std::string& cell) {
            return "<tr><td width=\"33%\" align=\"left\">" + cell + "</td></tr>\r\n";
        };
        page += "<table width=\"100%\" border=\"0\">\r\n";
        // The span of 7 counts the history row and the six rows written by row(). Adding or
        // removing a row means changing both rowspan values.
        page += "<tr><td width=\"33%\" align=\"right\" rowspan=\"7\"><a href=\"" + folder
            + "/alarm.html\" target=\"_blank\"><img src=\"/" + folder + "/" + platform::kLiveGif
            + "\" alt=\"camera\" border=\"0\"></a></td>\r\n";
        page += "<td width=\"33%\" align=\"center\" rowspan=\"7\"><font face=\"Arial\" size=\"1\">"
            + html_escaped(camera.name) + "</font></td>\r\n";
        page += "<td width=\"33%\" align=\"left\">" + small_link(folder + "/alarm.html", "history") + "</td></tr>\r\n";
        // The handler does not return false, so the browser also follows the link and loads the
        // index page again, while the pop-up stays in its own window.
        page += row(small_link("index.html", " movie popup (only IE)", popup("livepopupmovie.html")));
        page += row(small_link("index.html", " single shot fast popup", popup("livepopup.html")));
        page += row(small_link(folder + "/live.html", " single shot fast"));
        page += row(small_link(folder + "/live2.html", " single shot"));
        page += row(small_link(folder + "/large.html", " single shot large"));
        // Without folder listing the row is still written, with an empty cell, so that the table
        // keeps the seven rows its spans promise.
        page += row(m_folder_listing ? small_link(folder + "/" + platform::kPicturesFolder + "/", " Directory browsing") : "");
        page += "</table>\r\n<br>\r\n";
    }
    // The braced list needs one element type: the three pairs must each come out as a pair of
    // plain character pointers, so an entry built from a std::string would not compile beside
    // them.
    for (auto [target, text] : { std::pair { platform::kHistoryPage, "History log" },
             std::pair { "state.html", "Alarm state" }, std::pair { "index.chtml", "Home for Mobile HTML devices" } })
        page += "<table border=\"0\"><tr><td align=\"center\">" + small_link(target, text) + "</td></tr></table>\r\n";
    page += kReloadBox;
    page += kPageEnd;
    body = std::move(page);
}

// The two rights are separate because a session may switch the alarm while the request at hand may
// not carry out a command. With switch_right 1 and command_right 0 the page still offers the
// links.
void HtmlPageBuilder::BuildStatePage(int32_t switch_right, int32_t command_right, std::string_view query, std::string& body)
{
    // Must come before the page is written: the state line and the links below are both made from
    // the result. The page gets no timed reload, since reloading its address would send the same
    // query, and with it the command, once more.
    const AlarmState now = state_after_command(m_store, command_right, query);
    std::string page = html_head("") + "</head>\r\n" + kBodyStart;
    page += "<table border=\"0\"><tr><td align=\"center\">" + version_cell(false) + "</td></tr></table>\r\n<br>\r\n";
    page += alarm_state_line(now) + "<br><br>\r\n";
    if (switch_right != 0) {
        for (const auto& command : state_command_links(now))
            page += small_link(std::string("state.html?") + command.query, command.text) + "<br>\r\n";
    }
    // Leads to the address without a query, so refreshing this way asks for the state and repeats
    // no command.
    page += small_link("state.html", "Refresh") + "<br>\r\n";
    page += small_link("index.html", "Home") + "<br>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

// The page starts on a black picture and leaves the rest to the script, which the body's onload
// starts through pics() once the elements exist.
void HtmlPageBuilder::BuildLivePage(std::string& body)
{
    std::string page = html_head("") + kPictureScriptStart + kLiveMovie + "</head>\r\n";
    page += "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\" onload=\"pics()\">\r\n<center>\r\n";
    page += "<table border=\"0\"><tr><td align=\"center\">" + version_cell(true) + "</td></tr></table>\r\n";
    // The script finds these elements by the names "videoimage" and "videolink". The black picture
    // stands in until the first buffer has loaded; from then on movie() replaces both the picture
    // and the link's target.
    page += "<table width=\"168\" border=\"0\"><tr><td width=\"164\" height=\"128\" align=\"center\">"
            "<a id=\"videolink\" href=\"../" + std::string(platform::kBlackPicture) + "\" target=\"_blank\">"
            "<img name=\"videoimage\" id=\"videoimage\" src=\"../" + platform::kBlackPicture
        + "\" width=\"144\" height=\"108\" alt=\"live\" border=\"0\"></a></td></tr></table>\r\n";
    page += "<table border=\"0\"><tr><td><img name=\"pictureicon\" id=\"pictureicon\" src=\"../"
        + std::string(platform::kPictureIcon) + "\" width=\"16\" height=\"16\" alt=\"loaded\"></td>"
        + "<td><a id=\"picturename\" href=\"live.jpg\" target=\"_blank\" style=\"font-size: 8pt; font-family: Arial\">"
          "Live picture</a></td></tr></table>\r\n";
    // The buttons call stop() and direction() from kLiveMovie. The argument of direction() has no
    // effect there; the call only resumes a stopped movie.
    page += "<table border=\"0\"><tr>"
            "<td><input type=\"button\" id=\"stopbutton\" value=\"O\" style=\"width: 14px; height: 14px\" onclick=\"stop()\"></td>"
            "<td><input type=\"button\" id=\"playbutton\" value=\"&gt;\" style=\"width: 14px; height: 14px\" "
            "onclick=\"direction(true)\"></td></tr></table>\r\n";
    page += "<table width=\"212\" border=\"0\"><tr><td align=\"center\">" + small_link("../index.html", "Alarm home")
        + "</td></tr></table>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

// Works without the picture script: the timed reload of the whole page brings the new picture. A
// click on the small picture leads to the large page.
void HtmlPageBuilder::BuildLive2Page(std::string& body)
{
    std::string page = html_head("", kPageRefreshSeconds) + "</head>\r\n" + kBodyStart;
    page += "<table border=\"0\"><tr><td align=\"center\">" + version_cell(true) + "</td></tr></table>\r\n<br><br>\r\n";
    page += "<a href=\"large.html\"><img src=\"" + std::string(platform::kLivePicture)
        + "\" width=\"144\" height=\"108\" alt=\"live\" border=\"0\"></a>\r\n";
    page += "<center>" + std::string(kReloadBox) + "</center>\r\n";
    page += small_link("../index.html", "Home page") + "\r\n";
    page += kPageEnd;
    body = std::move(page);
}

void HtmlPageBuilder::BuildLargePage(std::string& body)
{
    std::string page = html_head("", kPageRefreshSeconds) + "</head>\r\n" + kBodyStart;
    page += "<table border=\"0\"><tr><td align=\"center\">" + version_cell(true) + "</td></tr></table>\r\n<br><br>\r\n";
    // No width or height is given, so the browser shows the picture in its own size, unlike the
    // 144 by 108 of the small page.
    page += "<img src=\"" + std::string(platform::kLivePicture) + "\" alt=\"live\" border=\"0\">\r\n";
    page += kReloadBox;
    page += small_link("../index.html", "Home page") + "\r\n";
    page += kPageEnd;
    body = std::move(page);
}

// Has its own body tag with zero margins, since the window opened from the index is exactly as
// large as the picture.
void HtmlPageBuilder::BuildLivePopupPage(std::string_view camera, std::string& body)
{
    std::string page = html_head(camera_name(camera)) + kPictureScriptStart + kPopupMovie;
    page += "<style type=\"text/css\">\r\nA:hover {color: #a0a0a0}\r\nA {font-family: Arial; font-size: 1em}\r\n</style>\r\n";
    page += "</head>\r\n<body topmargin=\"0\" leftmargin=\"0\" marginwidth=\"0\" marginheight=\"0\" onload=\"pics()\">\r\n"
            "<center>\r\n";
    // The picture is shown by its plain address until movie() puts in the first buffered one. The
    // script has the name live.jpg written into it, so a change of kLivePicture alone would not
    // reach it.
    page += "<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td><img name=\"videoimage\" id=\"videoimage\" src=\""
        + std::string(platform::kLivePicture) + "\" width=\"352\" height=\"288\" alt=\"live\"></td></tr></table>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

void HtmlPageBuilder::BuildCameraControlPage(std::string_view camera, std::string_view host, std::string& body)
{
    // Escaped once here, because the address is used in two attribute values below.
    const std::string address = html_escaped(server_address(host));
    std::string page = html_head(camera_name(camera)) + "</head>\r\n";
    page += "<body border=\"0\" topmargin=\"0\" leftmargin=\"0\" marginwidth=\"0\" marginheight=\"0\">\r\n<center>\r\n";
    // CODEBASE tells the browser where to fetch the control. The version after "#" makes it fetch
    // the control again when the installed one is older, so kCameraControlVersion has to rise
    // together with the cab file.
    page += "<OBJECT ID=\"Camera\" WIDTH=\"352\" HEIGHT=\"288\" CLASSID=\"" + std::string(kCameraControlClassId)
        + "\" CODEBASE=\"" + address + "/" + platform::kCameraControlCab + kCameraControlVersion + "\">\r\n";
    // The control opens the stream itself and needs the full address. The camera's decimal text
    // follows the folder prefix directly, so camera 2 gives a path ending in "2/video.cgi".
    page += "<PARAM NAME=\"URL\" VALUE=\"" + address + "/" + platform::kCameraFolderPrefix + html_escaped(camera)
        + "/video.cgi\">\r\n";
    page += "</OBJECT>\r\n";
    page += kPageEnd;
    body = std::move(page);
}

// Needs the module's address answerer to exist already. The actions keep a reference to the
// module, so the module must outlive the table that holds them.
void install_html_pages(HttpServiceModule& module)
{
    DynamicNames& names = module.address_answerer().dynamic_names();
    // Wraps the steps the plain pages have in common around a small function that picks the build
    // method. `build` is captured by copy, because the returned action lives on after page() has
    // returned.
    auto page = [&module](auto build) {
        return [&module, build](CRequestSocket& socket, const AdmittedAddress& admitted) {
            CRequest& r = socket.request();
            // Settings are looked up for each request, so a change to folder listing shows without
            // a restart. The port is the module's own and not the configured one, which may be 0.
            HtmlPageBuilder builder(module.port(), module.Settings().GetFolderListing() != 0);
            const std::string camera = admitted.camera ? std::to_string(*admitted.camera) : std::string();
            r.generated = true;
            build(builder, r, camera);
        };
    };
    names.set_action("index.html", page([](HtmlPageBuilder& b, CRequest& r, const std::string&) {
        b.BuildIndexPage(r.host, r.body_text);
    }));
    names.set_action("state.html", page([](HtmlPageBuilder& b, CRequest& r, const std::string&) {
        // The session's right decides whether the links show; the command gets that right only if
        // this request may carry one out. A session with the right whose request may not gives the
        // pair 1 and 0.
        const int32_t right = r.may_switch_alarm ? 1 : 0;
        b.BuildStatePage(right, may_carry_out_state_command(r) ? right : 0, r.query, r.body_text);
    }));
    names.set_action("live.html", page([](HtmlPageBuilder& b, CRequest& r, const std::string&) {
        b.BuildLivePage(r.body_text);
    }));
    names.set_action("live2.html", page([](HtmlPageBuilder& b, CRequest& r, const std::string&) {
        b.BuildLive2Page(r.body_text);
    }));
    names.set_action("large.html", page([](HtmlPageBuilder& b, CRequest& r, const std::string&) {
        b.BuildLargePage(r.body_text);
    }));
    names.set_action("livepopup.html", page([](HtmlPageBuilder& b, CRequest& r, const std::string& camera) {
        b.BuildLivePopupPage(camera, r.body_text);
    }));
    names.set_action("livepopupmovie.html", page([](HtmlPageBuilder& b, CRequest& r, const std::string& camera) {
        b.BuildCameraControlPage(camera, r.host, r.body_text);
    }));
    // An invalid query is not a page: the stored "Alarm.html" of the camera folder is served instead.
    names.set_action("alarm.html", [&module](CRequestSocket& socket, const AdmittedAddress& admitted) {
        CRequest& r = socket.request();
        CConnectSession* session = socket.session();
        HtmlPageBuilder builder(module.port(), module.Settings().GetFolderListing() != 0);
        // This action does not use page(), because `generated` depends on the outcome here.
        // Without a camera in the address the && stops before anything is built. A request without
        // a session counts as a first visit.
        r.generated = admitted.camera
            && builder.BuildPicturePlayerPage(module.Navigator(), *admitted.camera, r.query,
                session == nullptr || session->first_visit, r.body_text);
        // Cleared only after a page was really made, so an invalid query does not use up the
        // session's first visit.
        if (r.generated && session)
            session->first_visit = false;
    });
}

} // namespace kov::web
