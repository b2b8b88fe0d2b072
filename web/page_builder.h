// What the page builders of the four dialects share: the head each dialect's
// pages begin with, the wording of the alarm state, and the camera loop over
// the camera records. Pages are ISO-8859-1 text with CR LF line ends, built
// afresh for every request; every text that is not the page's own constant
// goes through the dialect's escaping (foundation/markup_escape.h).
#pragma once

#include "foundation/camera_settings.h"
#include "foundation/global_state.h"
#include "foundation/markup_escape.h"
#include "foundation/settings_store.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::web {

inline constexpr char kPageLineEnd[] = "\r\n";
inline constexpr char kAlarmStateLabel[] = "Alarm state : ";
inline constexpr char kPageTitle[] = "KOVRA Alarm";
inline constexpr int kPageRefreshSeconds = 60;

// "off", "checking", "false", "on", "alarming"; nothing for a value outside 0 to 5.
std::string_view page_state_word(AlarmState);

// The camera number of a "CAM32" sub-key: its name as a decimal number 0 to
// 31 ("000" to "031"); nothing for any other name.
std::optional<int> camera_number_of_subkey(std::string_view name);

struct ListedCamera {
    int number;
    std::string name; // as stored (ISO-8859-1), not escaped
};
// The enabled cameras in the order of the "CAM32" sub-keys, each record
// loaded through `camera` (re-pointed at each number).
std::vector<ListedCamera> enabled_cameras(SettingsStore&, CameraSettings& camera);

// The name of camera `number` when it has a record, else empty (a default
// record would lend it an invented name).
std::string recorded_camera_name(SettingsStore&, CameraSettings& camera, int number);

// What every state page does first: carries out the command of `query` with
// `command_right` from the state read just before; gives the state after it.
AlarmState state_after_command(SettingsStore&, int32_t command_right, std::string_view query);
// The two command links of a state page for a user with the right, by the
// state shown: "state=on" from Off and Idle, else "state=off"; then
// "state=alarm".
struct StateCommandLink {
    const char* query;
    const char* text;
};
std::array<StateCommandLink, 2> state_command_links(AlarmState);

// The start of an HTML 4.01 Transitional page up to its title (escaped here),
// with a meta refresh when asked; the page adds the rest of its head and
// "</head>".
std::string html_head(std::string_view title, std::optional<int> refresh_seconds = std::nullopt);
// The same for Compact HTML 1.0.
std::string chtml_head(std::string_view title, std::optional<int> refresh_seconds = std::nullopt);
// The same for XHTML Basic 1.0; the content type is declared only when the
// request has an "accept" header (`accept`), as application/xhtml+xml when
// that names it, else text/html.
std::string xhtml_head(std::string_view title, const std::optional<std::string>& accept,
    std::optional<int> refresh_seconds = std::nullopt);
// The prolog of a WML 1.1 deck up to "<wml>"; the page adds its card
// (newcontext="true", its title escaped with wml_escaped).
std::string wml_prolog();

} // namespace kov::web
