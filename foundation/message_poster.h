// Raising an alarm through a message file: "KOVRA Alarm ", a time stamp, the
// text and (with the FTP homepage's alarm page on) the alarm site's address,
// published whole under a new unique name in root + "/PostBox" (for the
// engine and the connection module) and again in "PostBox/Messages" (the
// alarm history), then "KOVRAStateChangeEvent" is set. Runs on its caller's
// thread; any number of posters in any processes may post at once and every
// message lands under a name of its own.
#pragma once

#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"
#include "platform/clock.h"
#include "platform/result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kov {

class FtpSettings;

inline constexpr char kAlarmMessagePrefix[] = "KOVRA Alarm ";
inline constexpr char kMotionMessagePrefix[] = "KOVRA Motion ";
inline constexpr char kMessageFileExtension[] = ".msg";
// The extension other writers once used for messages they were preparing.
inline constexpr char kPreparedMessageExtension[] = ".tmp";
inline constexpr size_t kMessageNameLength = 8;

// "%H:%M:%S UTC %B %d %Y " or "%H:%M:%S %B %d %Y ", English month names,
// ending in a blank.
std::string alarm_message_time_stamp(platform::SystemTime, TimeBase);

// The web address of the alarm site's index page: the homepage without its
// trailing "/" characters + "/" + the first folder name + "/index.html",
// with "http://" in front when it does not parse as an address without;
// nullopt when neither parses.
std::optional<std::string> alarm_site_address(std::string_view homepage, std::string_view first_folder);

// The whole message file: prefix, time stamp, text, then, when
// `site_line` is given, CR LF and the address (which may be empty); then CR LF.
std::string alarm_message_bytes(std::string_view prefix, platform::SystemTime, TimeBase, std::string_view text,
    const std::optional<std::string>& site_line);

// The alarm-site line the FTP settings ask for now: nullopt while the
// homepage or its alarm page is off, "" when the address does not parse.
std::optional<std::string> alarm_site_line();

// Publishes `message` into `folder` under a new name of eight characters
// 0-9 a-z + ".msg" whose ".tmp" twin does not exist either; the first name
// tried is the one the time of the call gives, so copies written in one
// second normally share it. Returns the full path.
platform::Result<std::string> publish_message_file(std::string_view folder, std::string_view message);

class MessagePoster {
public:
    // Takes the global UTC flag once, now.
    MessagePoster();

    // Writes the message unless an alarm is running already.
    void Post(std::string_view text);
    // Writes both copies and sets the state-change event. A copy that cannot
    // be written is logged; the other still goes.
    void WriteMessage(std::string_view text);
    // The full path of a name that is free in `folder` at this moment (as
    // ".msg" and as ".tmp"); whoever writes there publishes with
    // publish_message_file instead, which never overwrites.
    std::string MakeUniqueName(std::string_view folder);

    // The paths of the last post's two copies ("" before the first).
    const std::string& PostBoxPath() const { return m_post_box_path; }
    const std::string& MessagesPath() const { return m_messages_path; }

private:
    SettingsStore m_store;
    TimeBase m_time_base;
    std::string m_post_box_path;
    std::string m_messages_path;
};

} // namespace kov
