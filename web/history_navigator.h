// Steps through the alarm history by file times alone: the alarm messages
// ("*.msg" in PostBox/Messages) and the stored pictures ("*.jpg" in the JPG
// folder of each of the 32 camera folders below the web root), each ordered
// by its creation time (the modification time) cut to whole milliseconds.
// A place in the history is a query of the keys "b=" (the message shown),
// "e=" (the next message, where its pictures end), "c=" and "p=" (a picture's
// camera and eight-digit name), "fs=" and "si=" (the player's settings).
// Times travel as 17-digit UTC stamps "YYYYMMDDhhmmssmmm".
//
// Every value is read from its key (at the start of the query or after an
// "&") up to the next "&" or the end. No query text reaches a file path
// before it has passed the checks of a camera number (one or two digits,
// below 32) and a picture name (eight digits). Nothing is cached: every call
// lists the folders again, so a page sees what is on disk now.
#pragma once

#include "foundation/settings_store.h"
#include "platform/clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

// The earliest and latest times the history speaks of (UTC).
platform::SystemTime history_lower_bound(); // 2000-01-01 00:00:00.000
platform::SystemTime history_upper_bound(); // 2099-12-31 23:59:59.999

// The value of `key` ("b=", "c=" ...) in a query: from the key, found at the
// start or after an "&", up to the next "&" or the end; nullopt when absent.
// `ends_at_ampersand` says whether an "&" followed it.
struct QueryValue {
    std::string_view text;
    bool ends_at_ampersand { false };
};
std::optional<QueryValue> query_value(std::string_view query, std::string_view key);

class HistoryNavigator {
public:
    // The installation root from the settings store.
    HistoryNavigator();
    // A given installation root (absolute).
    explicit HistoryNavigator(std::string root_folder);
    virtual ~HistoryNavigator();
    HistoryNavigator(const HistoryNavigator&) = delete;
    HistoryNavigator& operator=(const HistoryNavigator&) = delete;

    // The digit of "si=" or "fs="; 1 when the key is missing or its value is
    // not a single digit.
    static int GetSi(std::string_view query);
    static int GetFs(std::string_view query);
    // The time of the stamp of "b=" or "e="; the upper bound when the key is
    // missing or its value is no stamp.
    static platform::SystemTime GetBegin(std::string_view query);
    static platform::SystemTime GetEnd(std::string_view query);

    // The stamp of the earliest message after `t` (before the upper bound).
    std::optional<std::string> NextMessageTime(platform::SystemTime t);
    // The stamp of the latest message before `t` and after the lower bound.
    std::optional<std::string> PreviousMessageTime(platform::SystemTime t);
    bool MessageExists(platform::SystemTime t) { return !MessageFileAt(t).empty(); }

    // The 17-digit UTC stamp of `t` (cut to the millisecond).
    static std::string FormatStamp(platform::SystemTime t);
    // The time of a stamp: 17 digits of a real calendar time; nullopt
    // otherwise. The history's bounds are not checked here.
    static std::optional<platform::SystemTime> ParseStamp(std::string_view text);

    // The first 2048 bytes (at most) of a message file; empty when it cannot
    // be read.
    static std::string ReadMessage(const std::string& path);
    // The full path of a message created exactly at `t` (the last of several
    // in listing order); empty when there is none.
    std::string MessageFileAt(platform::SystemTime t);
    // The query ("?b=...") of the link to the message at `t`: its stamp, the
    // next message's ("&e="), and the first picture of its span ("&c=..&p=..");
    // without a message at `t`, "?e=" and the next message's stamp, or "".
    std::string MessageLink(platform::SystemTime t);

    // The fragment "&c=N&p=NNNNNNNN" of the earliest picture of any camera
    // with `from` <= time < `end`.
    std::optional<std::string> FirstPictureFrom(platform::SystemTime from, platform::SystemTime end);
    // The fragment of the picture after the one "c=" and "p=" name (before
    // "e=", or now), or before it (from "b=" on).
    std::optional<std::string> NextPictureLink(std::string_view query);
    std::optional<std::string> PreviousPictureLink(std::string_view query);
    // The creation time of picture `name` (eight digits) of camera `camera`
    // (one or two digits, below 32); nullopt for any other text or no file.
    std::optional<platform::SystemTime> PictureTime(std::string_view camera, std::string_view name);
    // "/Cam<n>/JPG/<name>.gif" for the picture "c=" and "p=" name; nullopt
    // unless both are well formed.
    static std::optional<std::string> GifAddress(std::string_view query);

    // A query the history pages may use: every key present is well formed,
    // and the stamps of "b=" and "e=" name existing messages.
    bool IsValidHistoryQuery(std::string_view query);
    // The same for the picture pages, where "b=", "c=" and "p=" are required.
    bool IsValidPictureQuery(std::string_view query);

    // "&b", "&e", "&c" and "&p" written as "&amp;b" ... for markup.
    static std::string EscapeAmpersands(std::string_view text);

private:
    struct Found {
        platform::SystemTime time;
        int camera;
        std::string name;
    };
    enum class Seek { Earliest, Latest };
    // The picture with `from` <= time < `end` (`from` excluded when
    // `from_exclusive`), earliest or latest; ties go to the first found for
    // the earliest and to the last found for the latest.
    std::optional<Found> find_picture(platform::SystemTime from, bool from_exclusive, platform::SystemTime end, Seek);
    std::optional<platform::SystemTime> current_picture_time(std::string_view query);
    bool is_valid_stamp_of_message(std::string_view stamp);
    std::string root();

    SettingsStore m_store;
    std::optional<std::string> m_root;
};

} // namespace kov::web
