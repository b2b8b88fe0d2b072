/*
 * Builds the HTML index page that links to the cameras' alarm pages and the history log, and
 * writes it to the data folder. Content() puts the whole text together in memory: fixed head,
 * version, one row per qualifying camera, fixed tail. Write() calls it before touching the file,
 * so the file is held open only for the writing itself. Both work through the store, which
 * supplies the version, the camera subkeys and the root folder, and takes the error line when a
 * step of Write() fails.
 */
#include "camera/camera_index_page.h"

#include "foundation/markup_escape.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"

#include <charconv>
#include <optional>

namespace kov {

namespace {

// The last piece stops inside an open table cell: the version text must follow directly, and
// kHeadEnd then closes the cell and the table.
constexpr std::string_view kHead[] = {
    "<html>\r\n",
    "<head>\r\n",
    "<title>KOVRA Alarm</title>\r\n",
    "<style fprolloverstyle>A:hover {color: #a0a0a0}\r\n",
    "</style>\r\n",
    "<style>\r\n",
    "<!--\r\n",
    "a            { font-family: Arial; font-size: 10px }\r\n",
    "-->\r\n",
    "</style>\r\n",
    "</head>\r\n",
    "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\">\r\n<center>\r\n",
    "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n",
    " <tr>\r\n  <td width=\"33%\"></td>\r\n  <td width=\"33%\">\r\n",
    "   <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n",
    "    <tr>\r\n",
    "     <td width=\"100%\" align=\"center\"><img border=\"0\" src=\"kovrasmall.jpg\" ></td>\r\n",
    "    </tr>\r\n",
    "    <tr>\r\n",
    "     <td width=\"100%\" align=\"center\"><font face=\"Arial\" size=\"1\">Version ",
};

constexpr std::string_view kHeadEnd[] = {
    "</font></td>\r\n",
    "    </tr>\r\n",
    "   </table>\r\n",
    "  </td>\r\n",
    "  <td width=\"34%\"></td>\r\n </tr>\r\n</table>\r\n",
};

constexpr std::string_view kTableStart = "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n";

// Also closes the center, body and html elements that kHead opened, so it has to come last on the
// page.
constexpr std::string_view kHistoryRow[] = {
    kTableStart,
    " <tr>\r\n",
    "<td width=\"100%\" align=\"center\"><a href=\"History.html\">History log</a></td>\r\n",
    " </tr>\r\n",
    "</table>\r\n",
    "\r\n</center>\r\n",
    "</body>\r\n</html>\r\n",
};

template<size_t N>
void append_all(std::string& page, const std::string_view (&parts)[N])
{
    for (std::string_view part : parts)
        page += part;
}

// Each camera gets a table of its own, so rows need no shared opening or closing. Links are
// relative to the page: number 3 leads to "Cam3/Alarm.html".
void append_camera_row(std::string& page, int number, std::string_view name)
{
    const std::string n = std::to_string(number);
    page += kTableStart;
    page += " <tr>\r\n";
    page += "<td width=\"50%\" align=\"right\"><a href=\"Cam" + n
        + "/Alarm.html\" target=\"_blank\"><img id=\"I1image\" src=\"behuizing1.jpg\" border=\"0\" width=\"49\" "
          "height=\"39\"></a></td>\r\n";
    // The name is free text and the page is served and uploaded: escaped.
    page += "<td width=\"50%\" align=\"left\"><font face=\"Arial\" size=\"2\"><a href=\"Cam" + n + "/Alarm.html\">"
        + html_escaped(name) + " history" + "</a></font> </td>\r\n";
    page += " </tr>\r\n";
    page += "</table>\r\n";
}

// Accepts a subkey only when all of it is a number from 0 to kMaxCameras - 1. "12x" parses as 12
// but leaves the end short of the text, so it is refused, as are "" and "-1".
std::optional<int> camera_number(const std::string& subkey)
{
    int number = -1;
    auto [end, error] = std::from_chars(subkey.data(), subkey.data() + subkey.size(), number);
    if (error != std::errc() || end != subkey.data() + subkey.size() || number < 0 || number >= kMaxCameras)
        return std::nullopt;
    return number;
}

} // namespace

std::string CameraIndexPage::Content()
{
    std::string page;
    append_all(page, kHead);
    page += m_store.Version();
    append_all(page, kHeadEnd);

    std::string subkey;
    platform::SystemTime last_write;
    // Rows follow the store's enumeration order; a skipped subkey still advances the index.
    for (size_t index = 0; m_store.EnumSettingsSubkey(kCamerasList, index, subkey, last_write); ++index) {
        auto number = camera_number(subkey);
        if (!number)
            continue;
        // Load() takes no argument, so the number has to be set first. The one m_camera object is
        // reused and keeps the last record loaded.
        m_camera.SetNumber(*number);
        m_camera.Load();
        if (m_camera.GetEnabled() != 0 && m_camera.GetRecordingMode() == 0)
            append_camera_row(page, *number, m_camera.GetName());
    }
    append_all(page, kHistoryRow);
    return page;
}

platform::Status CameraIndexPage::Write()
{
    const std::string page = Content();
    auto fail = [&](const platform::Error& error) -> platform::Status {
        m_store.LogError("Cannot write the camera index page: " + error.message);
        return error;
    };
    auto folder = platform::create_folders(m_store.RootFolder(), platform::kDataFolder);
    if (!folder)
        return fail(folder.error());
    auto path = platform::join_path(*folder, platform::kCameraIndexPage);
    if (!path)
        return fail(path.error());

    // The web server or an upload may hold the page a moment: the share lock
    // is waited for within its bound, other failures are tried again until then.
    const auto give_up = platform::current_clock().steady_now() + kIndexPageOpenBound;
    // Only a starting value: the loop tries to open at least once before it looks at the clock.
    platform::Result<platform::SharedFile> file = platform::make_error(platform::ErrorCode::Io, "not opened");
    for (;;) {
        file = platform::SharedFile::open(*path, platform::FileAccess::Write, platform::FileShare::None,
            platform::FileDisposition::OpenAlways, { .lock_bound = kIndexPageOpenBound });
        if (file || platform::current_clock().steady_now() >= give_up)
            break;
        platform::sleep_for(platform::Millis(1));
    }
    if (!file)
        return fail(file.error());
    if (auto written = file->write(page); !written)
        return fail(written.error());
    // OpenAlways keeps an existing file's contents. If 3000 bytes are overwritten with 2800, the
    // old last 200 would stay behind the new end without this cut.
    if (auto cut = file->truncate(page.size()); !cut)
        return fail(cut.error());
    return {};
}

} // namespace kov
