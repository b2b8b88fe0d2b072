// Names compared the way Windows compares file, key and value names: without
// regard to case, and ordered by their upper-cased form. Only ASCII letters
// change case; every other byte compares as it is (UTF-8 keeps code-point
// order). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kov::platform {

constexpr char to_upper_ascii(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

std::string upper_cased(std::string_view);

bool equal_without_case(std::string_view, std::string_view);

// <0, 0, >0 as the upper-cased names compare byte by byte (as unsigned).
int compare_without_case(std::string_view, std::string_view);

// A strict total order: by upper-cased name, and names that differ only in
// case by their bytes, so that a sort is the same on every run.
bool name_order_less(std::string_view, std::string_view);

} // namespace kov::platform
