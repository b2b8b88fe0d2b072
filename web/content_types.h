// Content types by file extension: the system's table (/etc/mime.types, read
// once), then a built-in table for every extension the server admits.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

// The type for an extension without its dot, compared without case; nothing
// when neither table knows it.
std::optional<std::string> content_type_for(std::string_view extension);

} // namespace kov::web
