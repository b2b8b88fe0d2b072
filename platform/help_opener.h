// Opens a help topic: a topic is a help file under the installation's help
// folder and a page in it ("root/help/KOVRAhelp.chm::/Tray.htm"). The file is
// handed to the desktop's opener (xdg-open) detached, in this process's own
// session and environment; a machine whose profile names a help_record file
// records the topic there instead, one line per topic. Thread-safe.
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>

namespace kov::platform {

// The topic text for `page` of help file `file` under `root`'s help folder.
std::string help_topic(std::string_view root, std::string_view file, std::string_view page);

// Opens the topic (or records it); an error when the opener cannot be started.
Status open_help_topic(const std::string& topic);

} // namespace kov::platform
