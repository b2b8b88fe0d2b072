#include "camera/information_block_opener.h"

namespace kov {

std::optional<std::string> open_information_block(std::span<const uint8_t>, std::string_view)
{
    // No cipher for the block is built into this installation yet: every
    // block counts as one that cannot be opened.
    return std::nullopt;
}

} // namespace kov
