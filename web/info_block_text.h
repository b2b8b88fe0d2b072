// The text of the information block: the alarm information of this
// installation, as its record asks, or the text of a third installation that
// one of our cameras watches, passed on.
#pragma once

#include "foundation/global_state.h"
#include "foundation/info_settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

// The word the block gives each state.
std::string_view alarm_state_word(AlarmState state);

// What the text is made of.
struct InfoTextSources {
    std::string_view comment;             // the camera's comment buffer, up to its first zero
    const InfoSettings* info { nullptr }; // the alarm information
    AlarmState state { AlarmState::Idle };
    std::optional<std::string_view> last_alarms; // Last5.log's bytes, when it could be read
};

// The text of the block, at most 2047 characters: the comment when there is
// one (an installation watching a third passes that one's text on);
// otherwise the alarm information's fields, the state and the last alarms as
// the record asks, the last alarms cut so that everything fits.
std::string build_info_text(const InfoTextSources& sources);

// Last5.log's bytes, up to what the text can hold; nothing when the file is
// missing or busy.
std::optional<std::string> read_last_alarms(const std::string& path);

// Whether a user agent (leading white space aside) asks for the block.
bool wants_info_block(std::string_view user_agent);

} // namespace kov::web
