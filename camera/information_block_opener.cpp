#include "camera/information_block_opener.h"

#include "foundation/info_block_cipher.h"

#include <array>

namespace kov {

namespace {

// The comment buffer's room: 2047 characters and their zero.
constexpr size_t kOpenedTextRoom = 2048;

} // namespace

std::optional<std::string> open_information_block(std::span<const uint8_t> sealed, std::string_view session_cookie)
{
    std::array<uint8_t, kOpenedTextRoom> text {};
    InfoBlockCipher cipher;
    size_t length = cipher.Open(sealed, session_cookie, text);
    if (length == 0)
        return std::nullopt;
    // The text without its terminating zero.
    return std::string(reinterpret_cast<const char*>(text.data()), length - 1);
}

} // namespace kov
