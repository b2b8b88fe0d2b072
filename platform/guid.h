// Class, interface and type-library identifiers: 128-bit values whose text
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" names them in the registry.
// Plain values; every function here is thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kov::platform {

struct Guid {
    uint32_t data1 { 0 };
    uint16_t data2 { 0 };
    uint16_t data3 { 0 };
    std::array<uint8_t, 8> data4 {};

    friend constexpr bool operator==(const Guid&, const Guid&) = default;
    friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

namespace detail {
constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr std::optional<uint64_t> parse_hex(std::string_view text)
{
    uint64_t value = 0;
    for (char c : text) {
        int digit = hex_digit(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}
} // namespace detail

// Reads the text form, with or without its braces, hex digits in either case.
// Anything else (other lengths, misplaced dashes, stray characters) is refused.
constexpr std::optional<Guid> parse_guid(std::string_view text)
{
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    auto d1 = detail::parse_hex(text.substr(0, 8));
    auto d2 = detail::parse_hex(text.substr(9, 4));
    auto d3 = detail::parse_hex(text.substr(14, 4));
    auto d4a = detail::parse_hex(text.substr(19, 4));
    auto d4b = detail::parse_hex(text.substr(24, 12));
    if (!d1 || !d2 || !d3 || !d4a || !d4b)
        return std::nullopt;
    Guid guid;
    guid.data1 = static_cast<uint32_t>(*d1);
    guid.data2 = static_cast<uint16_t>(*d2);
    guid.data3 = static_cast<uint16_t>(*d3);
    guid.data4[0] = static_cast<uint8_t>(*d4a >> 8);
    guid.data4[1] = static_cast<uint8_t>(*d4a);
    for (int i = 0; i < 6; ++i)
        guid.data4[2 + i] = static_cast<uint8_t>(*d4b >> (8 * (5 - i)));
    return guid;
}

// An identifier written in the source; a malformed text does not compile.
consteval Guid guid(std::string_view text)
{
    auto parsed = parse_guid(text);
    if (!parsed)
        throw "malformed identifier text";
    return *parsed;
}

// "{28E6E447-16DA-4537-8AAD-FE7CE90C289C}": upper case, with braces.
std::string format_guid(const Guid&);

} // namespace kov::platform
