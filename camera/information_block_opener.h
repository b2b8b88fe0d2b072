// Opens the sealed information block that a peer installation puts into the
// comment of its pictures, keyed with the session cookie that installation
// handed out (the text the camera's session sends in its Cookie header).
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kov {

// The block's text (at most 2047 characters, as the comment buffer holds), or
// nothing when the block cannot be opened: a wrong key, a damaged block, or a
// block of a kind this installation cannot read.
std::optional<std::string> open_information_block(std::span<const uint8_t> sealed, std::string_view session_cookie);

} // namespace kov
