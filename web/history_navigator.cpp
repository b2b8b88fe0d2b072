/*
 * Finds the neighbours of a moment among message files and camera pictures, writes them as query
 * text, and checks queries that come back. Text taken out by query_value is checked as a camera
 * number, picture name or stamp before it becomes a path or a time. That time drives a scan of the
 * folders, and the winner leaves through FormatStamp or picture_fragment. File times are compared
 * only after being cut to the millisecond, because a stamp carries nothing finer. The object holds
 * no position between calls; the query is the whole state.
 */
#include "web/history_navigator.h"

#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"

#include <algorithm>
#include <cstdio>

namespace kov::web {

namespace {

using namespace std::chrono;
using platform::SystemTime;

constexpr size_t kStampLength = 17;
constexpr size_t kPictureNameLength = 8;
constexpr size_t kMessageReadLimit = 2048;
constexpr int kCameras = 32;
// A message is published whole under its name, so its lock is held only for
// a moment; the server's one thread waits no longer than this.
constexpr platform::Millis kMessageLockBound { 100 };

// A file time ending in .1234567 seconds becomes .123. Without this cut it would not equal the
// time parsed back from its own stamp, and MessageFileAt would miss the file.
SystemTime to_millisecond(SystemTime t)
{
    return time_point_cast<SystemTime::duration>(floor<milliseconds>(t));
}

bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that has passed all_digits. The callers hand over at most four digits, so the value
// cannot overflow.
int digits_value(std::string_view text)
{
    int value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value;
}

// One or two digits below 32.
std::optional<int> camera_number(std::string_view text)
{
    if (text.empty() || text.size() > 2 || !all_digits(text))
        return std::nullopt;
    int number = digits_value(text);
    if (number >= kCameras)
        return std::nullopt;
    return number;
}

bool is_picture_name(std::string_view text)
{
    return text.size() == kPictureNameLength && all_digits(text);
}

// "c=" must be followed by "&" and hold a camera number.
std::optional<int> camera_of_query(std::string_view query)
{
    // "c=5&p=00000012" passes, but "p=00000012&c=5" does not, since nothing follows the camera
    // there.
    auto value = query_value(query, "c=");
    if (!value || !value->ends_at_ampersand)
        return std::nullopt;
    return camera_number(value->text);
}

std::optional<std::string_view> picture_of_query(std::string_view query)
{
    auto value = query_value(query, "p=");
    if (!value || !is_picture_name(value->text))
        return std::nullopt;
    return value->text;
}

// The single digit of a key, when it is one digit not above `highest`.
bool single_digit_at_most(std::string_view query, std::string_view key, int highest)
{
    auto value = query_value(query, key);
    // A missing key counts as valid, because both player settings are optional.
    if (!value)
        return true;
    return value->text.size() == 1 && all_digits(value->text) && value->text[0] - '0' <= highest;
}

// Gives back any digit from 0 to 9; the upper limits are applied only in IsValidHistoryQuery.
int single_digit_or_one(std::string_view query, std::string_view key)
{
    auto value = query_value(query, key);
    if (!value || value->text.size() != 1 || !all_digits(value->text))
        return 1;
    return value->text[0] - '0';
}

// The camera has to come before the picture: the "&" of "&p=" is what camera_of_query demands
// after the camera's value.
std::string picture_fragment(int camera, std::string_view name)
{
    return "&c=" + std::to_string(camera) + "&p=" + std::string(name);
}

struct Message {
    std::string path;
    SystemTime time;
};

// The messages in listing order with their times; none when the folder is missing.
std::vector<Message> list_messages(const std::string& root)
{
    std::vector<Message> messages;
    if (root.empty())
        return messages;
    auto folder = platform::resolve_path(root, platform::kPostBoxMessagesFolder);
    if (!folder.ok())
        return messages;
    auto entries = platform::list_folder(*folder, platform::kMessagePattern, platform::ListKind::FilesOnly);
    if (!entries.ok())
        return messages;
    // An entry whose full path cannot be formed is left out, and the rest are still listed.
    for (const auto& entry : *entries) {
        auto path = platform::join_path(*folder, entry.name);
        if (path.ok())
            messages.push_back(Message { *path, to_millisecond(entry.modified) });
    }
    return messages;
}

} // namespace

SystemTime history_lower_bound()
{
    return sys_days(year(2000) / 1 / 1);
}

SystemTime history_upper_bound()
{
    return sys_days(year(2099) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + milliseconds(999);
}

// Expects a query without its "?", which would hide the first key. The first of several equal keys
// wins, and the returned view points into the caller's text, so it must not outlive it.
std::optional<QueryValue> query_value(std::string_view query, std::string_view key)
{
    size_t at = 0;
    // For "b=1&c=5" and the key "c=", the part "b=1" fails, the search resumes at 4, and "5" is
    // returned with no ampersand after it. A query ending in "&" brings the position to exactly
    // its size, which substr still accepts and turns into an empty part.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        std::string_view part = query.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (part.starts_with(key))
            return QueryValue { part.substr(key.size()), end != std::string_view::npos };
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return std::nullopt;
}

HistoryNavigator::HistoryNavigator() = default;

HistoryNavigator::HistoryNavigator(std::string root_folder)
    : m_root(std::move(root_folder))
{
}

HistoryNavigator::~HistoryNavigator() = default;

// Without a fixed root, the store is asked again on each call.
std::string HistoryNavigator::root()
{
    return m_root ? *m_root : m_store.RootFolder();
}

int HistoryNavigator::GetSi(std::string_view query)
{
    return single_digit_or_one(query, "si=");
}

int HistoryNavigator::GetFs(std::string_view query)
{
    return single_digit_or_one(query, "fs=");
}

SystemTime HistoryNavigator::GetBegin(std::string_view query)
{
    auto value = query_value(query, "b=");
    auto time = value ? ParseStamp(value->text) : std::nullopt;
    return time.value_or(history_upper_bound());
}

SystemTime HistoryNavigator::GetEnd(std::string_view query)
{
    auto value = query_value(query, "e=");
    auto time = value ? ParseStamp(value->text) : std::nullopt;
    return time.value_or(history_upper_bound());
}

std::optional<std::string> HistoryNavigator::NextMessageTime(SystemTime t)
{
    t = to_millisecond(t);
    const SystemTime start = history_upper_bound();
    // The bound starts at the limit and moves down to each closer message. With messages at 10:00,
    // 10:05 and 10:20 and a start of 10:00, it ends at 10:05. Both comparisons are strict, so an
    // untouched bound means that nothing was found.
    SystemTime bound = start;
    for (const auto& message : list_messages(root()))
        if (message.time > t && message.time < bound)
            bound = message.time;
    if (bound == start)
        return std::nullopt;
    return FormatStamp(bound);
}

std::optional<std::string> HistoryNavigator::PreviousMessageTime(SystemTime t)
{
    t = to_millisecond(t);
    const SystemTime start = history_lower_bound();
    // The mirror of NextMessageTime: the bound climbs from the lower limit towards the given time,
    // which is itself excluded.
    SystemTime bound = start;
    for (const auto& message : list_messages(root()))
        if (message.time < t && message.time > bound)
            bound = message.time;
    if (bound == start)
        return std::nullopt;
    return FormatStamp(bound);
}

std::string HistoryNavigator::FormatStamp(SystemTime t)
{
    auto ms = floor<milliseconds>(t);
    // Rounding down to the day, rather than towards zero, keeps the time of day from being
    // negative for dates before 1970. As an example, 5 March 2024 at 07:08:09.010 gives
    // "20240305070809010".
    auto day = floor<days>(ms);
    year_month_day date { day };
    hh_mm_ss<milliseconds> clock { ms - day };
    char text[32];
    std::snprintf(text, sizeof text, "%.4d%.2u%.2u%.2d%.2d%.2d%.3d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
        static_cast<int>(clock.subseconds().count()));
    return text;
}

std::optional<SystemTime> HistoryNavigator::ParseStamp(std::string_view text)
{
    // The slices below rely on this check: 4 + 2 + 2 + 2 + 2 + 2 + 3 digits make 17.
    if (text.size() != kStampLength || !all_digits(text))
        return std::nullopt;
    int y = digits_value(text.substr(0, 4));
    unsigned mo = digits_value(text.substr(4, 2));
    unsigned d = digits_value(text.substr(6, 2));
    int h = digits_value(text.substr(8, 2));
    int mi = digits_value(text.substr(10, 2));
    int s = digits_value(text.substr(12, 2));
    int ms = digits_value(text.substr(14, 3));
    // The calendar check refuses dates such as 29 February 2023, which digits alone would let
    // through. A seconds value of 60 is refused as well.
    year_month_day date { year(y), month(mo), day(d) };
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

std::string HistoryNavigator::ReadMessage(const std::string& path)
{
    platform::SharedFileOptions options;
    options.lock_bound = kMessageLockBound;
    auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting, options);
    if (!file.ok())
        return {};
    std::string text(kMessageReadLimit, '\0');
    size_t total = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or a read returns zero at the end of the file. A failure on the way discards what was
    // already read.
    while (total < text.size()) {
        auto got = file->read(text.data() + total, text.size() - total);
        if (!got.ok())
            return {};
        if (*got == 0)
            break;
        total += *got;
    }
    text.resize(total);
    return text;
}

std::string HistoryNavigator::MessageFileAt(SystemTime t)
{
    t = to_millisecond(t);
    std::string found;
    for (auto& message : list_messages(root()))
        if (message.time == t)
            found = std::move(message.path);
    return found;
}

// With messages at A and B, and picture 00000012 of camera 3 as the first between them, the result
// is "?b=A&e=B&c=3&p=00000012".
std::string HistoryNavigator::MessageLink(SystemTime t)
{
    t = to_millisecond(t);
    // Looked up before the existence check because both outcomes use it.
    auto next = NextMessageTime(t);
    if (!MessageExists(t))
        return next ? "?e=" + *next : std::string();
    std::string link = "?b=" + FormatStamp(t);
    // The newest message has no successor, so its pictures run up to the present.
    SystemTime end = platform::current_clock().now();
    if (next) {
        link += "&e=" + *next;
        // Dereferenced without a test because FormatStamp has just written this stamp.
        end = *ParseStamp(*next);
    }
    if (auto picture = FirstPictureFrom(t, end))
        link += *picture;
    return link;
}

// Compares the limits as given, so callers must pass times already cut to the millisecond. An
// empty result means no root or no picture in the span.
std::optional<HistoryNavigator::Found> HistoryNavigator::find_picture(
    SystemTime from, bool from_exclusive, SystemTime end, Seek seek)
{
    const std::string base = root();
    if (base.empty())
        return std::nullopt;
    std::optional<Found> best;
    for (int camera = 0; camera < kCameras; ++camera) {
        char folder[64];
        std::snprintf(folder, sizeof folder, "%s/%s%d/%s/%s", platform::kAlarmFolder, platform::kCameraFolderPrefix,
            camera, platform::kPicturesFolder, "*.jpg");
        auto entries = platform::find_entries(base, folder, platform::ListKind::FilesOnly);
        // A camera whose folder cannot be listed is skipped, so the other cameras still count.
        if (!entries.ok())
            continue;
        for (const auto& entry : *entries) {
            // Only names a query can name again ("%8.8lu.jpg") are pictures of the history.
            std::string_view stem = std::string_view(entry.name).substr(0, entry.name.size() - 4);
            if (!is_picture_name(stem))
                continue;
            SystemTime time = to_millisecond(entry.modified);
            if (time < from || (from_exclusive && time == from) || time >= end)
                continue;
            // If cameras 2 and 5 have pictures of the same millisecond, the strict comparison
            // keeps camera 2 for the earliest, while the other one moves on to camera 5 for the
            // latest.
            bool better = !best || (seek == Seek::Earliest ? time < best->time : time >= best->time);
            if (better)
                best = Found { time, camera, std::string(stem) };
        }
    }
    return best;
}

std::optional<std::string> HistoryNavigator::FirstPictureFrom(SystemTime from, SystemTime end)
{
    auto found = find_picture(to_millisecond(from), false, to_millisecond(end), Seek::Earliest);
    if (!found)
        return std::nullopt;
    return picture_fragment(found->camera, found->name);
}

std::optional<SystemTime> HistoryNavigator::PictureTime(std::string_view camera, std::string_view name)
{
    auto number = camera_number(camera);
    const std::string base = root();
    // Both texts are checked before the path is built, so only digits from the query enter it. The
    // camera is printed from its number, which makes "07" and "7" name the same folder.
    if (!number || !is_picture_name(name) || base.empty())
        return std::nullopt;
    char relative[64];
    std::snprintf(relative, sizeof relative, "%s/%s%d/%s/%.*s.jpg", platform::kAlarmFolder,
        platform::kCameraFolderPrefix, *number, platform::kPicturesFolder, static_cast<int>(name.size()), name.data());
    auto path = platform::resolve_path(base, relative);
    if (!path.ok())
        return std::nullopt;
    auto time = platform::file_creation_time(*path);
    if (!time.ok())
        return std::nullopt;
    return to_millisecond(*time);
}

// Takes the camera's value even when no "&" follows it, unlike camera_of_query; PictureTime does
// the checking of both texts.
std::optional<SystemTime> HistoryNavigator::current_picture_time(std::string_view query)
{
    auto camera = query_value(query, "c=");
    auto name = query_value(query, "p=");
    if (!camera || !name)
        return std::nullopt;
    return PictureTime(camera->text, name->text);
}

std::optional<std::string> HistoryNavigator::NextPictureLink(std::string_view query)
{
    auto current = current_picture_time(query);
    if (!current)
        return std::nullopt;
    auto end_value = query_value(query, "e=");
    auto end = end_value ? ParseStamp(end_value->text) : std::nullopt;
    // The current picture's own time is excluded, or the search would find that picture again. An
    // "e=" that is missing or does not parse makes the present moment the end.
    auto found = find_picture(*current, true, end.value_or(to_millisecond(platform::current_clock().now())), Seek::Earliest);
    if (!found)
        return std::nullopt;
    return picture_fragment(found->camera, found->name);
}

std::optional<std::string> HistoryNavigator::PreviousPictureLink(std::string_view query)
{
    auto current = current_picture_time(query);
    if (!current)
        return std::nullopt;
    auto begin_value = query_value(query, "b=");
    auto begin = begin_value ? ParseStamp(begin_value->text) : std::nullopt;
    // The end is exclusive already, which keeps the current picture out. GetBegin is no substitute
    // for the fallback here: it returns the upper bound, which would leave an empty span.
    auto found = find_picture(begin.value_or(history_lower_bound()), false, *current, Seek::Latest);
    if (!found)
        return std::nullopt;
    return picture_fragment(found->camera, found->name);
}

// Works on the query text alone and does not look whether the picture exists.
std::optional<std::string> HistoryNavigator::GifAddress(std::string_view query)
{
    auto camera = camera_of_query(query);
    auto name = picture_of_query(query);
    if (!camera || !name)
        return std::nullopt;
    return "/" + std::string(platform::kCameraFolderPrefix) + std::to_string(*camera) + "/" + platform::kPicturesFolder
        + "/" + std::string(*name) + ".gif";
}

bool HistoryNavigator::is_valid_stamp_of_message(std::string_view stamp)
{
    auto time = ParseStamp(stamp);
    // ParseStamp accepts any four-digit year, so the range is tested here, before MessageExists
    // has to list the folder.
    if (!time || *time < history_lower_bound() || *time > history_upper_bound())
        return false;
    return MessageExists(*time);
}

bool HistoryNavigator::IsValidHistoryQuery(std::string_view query)
{
    for (std::string_view key : { "b=", "e=" }) {
        auto value = query_value(query, key);
        if (value && !is_valid_stamp_of_message(value->text))
            return false;
    }
    // camera_of_query gives nothing both for a missing and for a malformed value, so the key is
    // looked up first to tell the two apart. An empty query therefore passes.
    if (query_value(query, "c=") && !camera_of_query(query))
        return false;
    if (query_value(query, "p=") && !picture_of_query(query))
        return false;
    return single_digit_at_most(query, "fs=", 4) && single_digit_at_most(query, "si=", 2);
}

bool HistoryNavigator::IsValidPictureQuery(std::string_view query)
{
    auto begin = query_value(query, "b=");
    if (!begin || !is_valid_stamp_of_message(begin->text))
        return false;
    auto end = query_value(query, "e=");
    if (end && !is_valid_stamp_of_message(end->text))
        return false;
    // "fs=" and "si=" are not looked at here, so a bad player setting does not fail a picture
    // query.
    return camera_of_query(query) && picture_of_query(query);
}

std::string HistoryNavigator::EscapeAmpersands(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        escaped += text[i];
        if (text[i] == '&' && i + 1 < text.size()) {
            char next = text[i + 1];
            // Only the letter after the "&" is compared, not the "=". Text already escaped has an
            // "a" there and is not escaped twice; "&fs=" and a final "&" stay as they are.
            if (next == 'b' || next == 'e' || next == 'c' || next == 'p')
                escaped += "amp;";
        }
    }
    return escaped;
}

} // namespace kov::web
