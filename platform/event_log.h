// The event log: programs report events by source (a program's name), event
// id and one insertion string. The profile chooses where they go: syslog
// (ident = the source) or the file state/eventlog, one line per event,
// "source id text", appended under the file's share lock so that lines of
// several processes never mix. Thread-safe.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov::platform {

enum class EventType {
    Information,
    Warning,
    Error,
};

// Reports one event. Line breaks in the text become spaces, so that every
// event stays one line.
Status report_event(std::string_view source, uint32_t event_id, std::string_view text,
    EventType type = EventType::Information);

// Where the file back-end writes (state/eventlog), for tools and tests.
std::string event_log_file_path();

} // namespace kov::platform
