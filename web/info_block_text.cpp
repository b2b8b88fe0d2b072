#include "web/info_block_text.h"

#include "platform/shared_file.h"
#include "web/info_block_segment.h"

#include <cstring>

namespace kov::web {

namespace {

// The field's text up to its first zero, within the field.
template<size_t N>
std::string_view field_text(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

} // namespace

std::string_view alarm_state_word(AlarmState state)
{
    // The names of the tray's state events: Off (a console open) is "On",
    // Idle is "Off".
    switch (state) {
    case AlarmState::Off:
        return "On";
    case AlarmState::Check:
        return "Check";
    case AlarmState::False:
        return "False";
    case AlarmState::On:
        return "Guarding";
    case AlarmState::Alarm:
        return "Alarm";
    case AlarmState::Idle:
        return "Off";
    }
    return "";
}

std::string build_info_text(const InfoTextSources& sources)
{
    constexpr size_t kTextLimit = kInfoTextBufferSize - 1; // the zero stays within the buffer
    if (!sources.comment.empty())
        return std::string(sources.comment.substr(0, kTextLimit));
    if (!sources.info)
        return {};
    const InfoSettings& info = *sources.info;

    std::string text;
    auto append_field = [&](std::string_view label, std::string_view value) {
        if (!value.empty())
            text.append(label).append(value).append("\n\r");
    };
    append_field("Guarded object tel. : ", field_text(info.GuardedObjectPhone));
    append_field("First key holder tel. : ", field_text(info.FirstKeyHolderPhone));
    append_field("Second key holder tel. : ", field_text(info.SecondKeyHolderPhone));
    append_field("Alarm tel. : ", field_text(info.AlarmPhone));
    append_field("Guarded object address : \n\r", field_text(info.GuardedObjectAddress));
    if (info.IncludeAlarmState)
        text.append("KOVRA Alarm state : ").append(alarm_state_word(sources.state)).append("\n\r");
    if (info.IncludeLastAlarms && sources.last_alarms) {
        constexpr std::string_view kHeading = "Last Alarm messages : \r\n";
        constexpr std::string_view kEnd = "\n\r";
        if (text.size() + kHeading.size() + kEnd.size() <= kTextLimit) {
            text.append(kHeading);
            text.append(sources.last_alarms->substr(0, kTextLimit - text.size() - kEnd.size()));
            text.append(kEnd);
        }
    }
    // The fields are bounded by the record; the cut keeps that true for any record.
    if (text.size() > kTextLimit)
        text.resize(kTextLimit);
    return text;
}

std::optional<std::string> read_last_alarms(const std::string& path)
{
    // A busy file is skipped at once: the picture does not wait for the log.
    auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting, { .lock_bound = platform::Millis(0) });
    if (!file)
        return std::nullopt;
    std::string bytes(kInfoTextBufferSize, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        auto n = file->read(bytes.data() + got, bytes.size() - got);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            break;
        got += *n;
    }
    bytes.resize(got);
    return bytes;
}

bool wants_info_block(std::string_view user_agent)
{
    size_t start = user_agent.find_first_not_of(" \t");
    return start != std::string_view::npos && user_agent.substr(start).find(kInfoSegmentTag) != std::string_view::npos;
}

} // namespace kov::web
