/*
 * Supplies the pieces from which each dialect's pages are put together. The heads are plain string
 * building, with only the title escaped, and stop after the title so that the page can add to
 * them. The camera functions walk the sub-keys of the settings store and load records through one
 * CameraSettings object lent by the caller. The state functions carry out a command and choose the
 * links to offer next.
 */
#include "web/page_builder.h"

#include "web/web_state_command.h"

#include <charconv>

namespace kov::web {

std::string_view page_state_word(AlarmState state)
{
    switch (state) {
    case AlarmState::Off:
    case AlarmState::Idle: return "off";
    case AlarmState::Check: return "checking";
    case AlarmState::False: return "false";
    case AlarmState::On: return "on";
    case AlarmState::Alarm: return "alarming";
    }
    return "";
}

std::optional<int> camera_number_of_subkey(std::string_view name)
{
    if (name.empty() || name.size() > 3)
        return std::nullopt;
    int number = -1;
    auto parsed = std::from_chars(name.data(), name.data() + name.size(), number);
    // from_chars stops at the first character that is no digit, so "12a" yields 12 and only the
    // end pointer shows the rest. It also reads a minus sign, hence the test for negative numbers.
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || number < 0 || number >= kMaxCameras)
        return std::nullopt;
    return number;
}

std::vector<ListedCamera> enabled_cameras(SettingsStore& store, CameraSettings& camera)
{
    std::vector<ListedCamera> cameras;
    std::string subkey;
    platform::SystemTime written;
    for (size_t index = 0; store.EnumSettingsSubkey(kCamerasList, index, subkey, written); ++index) {
        auto number = camera_number_of_subkey(subkey);
        if (!number)
            continue;
        // The number has to be set before Load, which reads the record it points to. The caller's
        // object is left on the last record loaded, not on the one it had before.
        camera.SetNumber(*number);
        camera.Load();
        if (camera.GetEnabled() != 0)
            cameras.push_back({ *number, camera.GetName() });
    }
    return cameras;
}

std::string recorded_camera_name(SettingsStore& store, CameraSettings& camera, int number)
{
    std::string subkey;
    platform::SystemTime written;
    for (size_t index = 0; store.EnumSettingsSubkey(kCamerasList, index, subkey, written); ++index) {
        // Compares numbers, not text, so "7" and "007" both match camera 7; a sub-key that is no
        // camera number gives nullopt and never matches.
        if (camera_number_of_subkey(subkey) == number) {
            camera.SetNumber(number);
            camera.Load();
            return camera.GetName();
        }
    }
    return {};
}

AlarmState state_after_command(SettingsStore& store, int32_t command_right, std::string_view query)
{
    const AlarmState before = store.GetAlarmState();
    {
        // The block destroys the command before the state is read again.
        WebStateCommand command;
        command.Execute(command_right, query, before);
    }
    return store.GetAlarmState();
}

std::array<StateCommandLink, 2> state_command_links(AlarmState state)
{
    // Check, False, On and Alarm all count as on here and offer the command to switch off.
    const bool off = state == AlarmState::Off || state == AlarmState::Idle;
    return { StateCommandLink { off ? "state=on" : "state=off", off ? "Put alarm on" : "Put alarm off" },
        StateCommandLink { "state=alarm", "Put in alarming state" } };
}

namespace {

// The HTML-like heads: the document type, "<html>", "<head>", the content
// type, the refresh when asked, the title.
std::string head_of(std::string_view doctype, std::string_view content_type, std::string_view title,
    std::optional<int> refresh_seconds)
{
    // The content type goes in unescaped, so it must be a constant of the page.
    std::string head = std::string(doctype) + "\r\n<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\""
        + std::string(content_type) + "\">\r\n";
    if (refresh_seconds)
        head += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(*refresh_seconds) + "\">\r\n";
    head += "<title>" + html_escaped(title) + "</title>\r\n";
    return head;
}

} // namespace

std::string html_head(std::string_view title, std::optional<int> refresh_seconds)
{
    return head_of("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", "text/html; charset=iso-8859-1",
        title, refresh_seconds);
}

std::string chtml_head(std::string_view title, std::optional<int> refresh_seconds)
{
    return head_of("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD Compact HTML 1.0 Draft//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">",
        "text/html;charset=iso-8859-1", title, refresh_seconds);
}

std::string xhtml_head(std::string_view title, const std::optional<std::string>& accept,
    std::optional<int> refresh_seconds)
{
    // This dialect is XML, so it does not share head_of: it needs the XML declaration, the
    // namespace, and empty elements closed with a slash.
    std::string head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                       "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML Basic 1.0//EN\" "
                       "\"http://www.w3.org/TR/xhtml-basic/xhtml-basic10.dtd\">\r\n"
                       "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
                       "<head>\r\n";
    if (accept) {
        // A plain substring search: the type counts wherever it stands in the header, and a
        // quality value after it is not looked at.
        const char* type = accept->find("application/xhtml+xml") != std::string::npos
            ? "application/xhtml+xml;charset=iso-8859-1"
            : "text/html;charset=iso-8859-1";
        head += std::string("<meta http-equiv=\"Content-Type\" content=\"") + type + "\" />\r\n";
    }
    if (refresh_seconds)
        head += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(*refresh_seconds) + "\" />\r\n";
    head += "<title>" + xhtml_escaped(title) + "</title>\r\n";
    return head;
}

// Takes no title, because in WML the title belongs to the card and not to the prolog.
std::string wml_prolog()
{
    return "<?xml version=\"1.0\"?>\r\n"
           "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
           "<wml>\r\n";
}

} // namespace kov::web
