// Plain decimal numbers in texts from outside (lengths, cookies, dates,
// entry names): digits only, no sign, no white space, at most `max_digits`
// of them. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kov::web {

inline std::optional<int64_t> plain_decimal(std::string_view text, size_t max_digits)
{
    if (text.empty() || text.size() > max_digits || max_digits > 18)
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace kov::web
