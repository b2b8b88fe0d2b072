/*
 * Compares names byte by byte with ASCII letters upper-cased; equality and the sort order both
 * rest on that one comparison.
 */
#include "platform/name_case.h"

namespace kov::platform {

std::string upper_cased(std::string_view name)
{
    std::string upper(name);
    for (auto& c : upper)
        c = to_upper_ascii(c);
    return upper;
}

bool equal_without_case(std::string_view a, std::string_view b)
{
    return compare_without_case(a, b) == 0;
}

int compare_without_case(std::string_view a, std::string_view b)
{
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        // Where plain char is signed, UTF-8 bytes from 0x80 up would otherwise sort before ASCII.
        auto ca = static_cast<unsigned char>(to_upper_ascii(a[i]));
        auto cb = static_cast<unsigned char>(to_upper_ascii(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool name_order_less(std::string_view a, std::string_view b)
{
    int by_case = compare_without_case(a, b);
    if (by_case != 0)
        return by_case < 0;
    // Reached when the names differ at most in case: "File" goes before "file".
    return a < b;
}

} // namespace kov::platform
