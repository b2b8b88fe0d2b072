/*
 * Looks headers up under the lower-cased name, because the reader stores its keys in lower case
 * and the map compares exactly.
 */
#include "web/request.h"

#include <cctype>

namespace kov::web {

namespace {

std::string lower_cased(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

} // namespace

std::string CRequest::GetHeader(std::string_view name) const
{
    auto found = head.headers.find(lower_cased(name));
    // A header sent with an empty value looks the same; HasHeader tells them apart.
    return found == head.headers.end() ? std::string() : found->second;
}

bool CRequest::HasHeader(std::string_view name) const
{
    return head.headers.contains(lower_cased(name));
}

} // namespace kov::web
