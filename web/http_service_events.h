// The events the web server meets: it sets the first when its run time is
// over (the engine then stops it), and on the 9x family ends when the second
// is set. The second keeps its plain name on every family.
#pragma once

namespace kov::web {

inline constexpr char kStopHttpServerEvent[] = "KOVRAStopHTTPServer";
inline constexpr char kStopHttpServerWin9xEvent[] = "KOVRAStopHTTPServerWin9x";

} // namespace kov::web
