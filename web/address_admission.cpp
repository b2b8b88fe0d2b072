/*
 * Decides from the text of a decoded address whether it may be served, and splits it into folder,
 * name, camera and extension. Bytes and dot segments are checked on the whole address first, then
 * a missing final slash is added, and only then are the parts cut out and checked. The first
 * failed check ends with no result.
 */
#include "web/address_admission.h"

#include "platform/name_case.h"
#include "web/decimal_text.h"

namespace kov::web {

namespace {

bool safe_bytes(std::string_view address)
{
    for (unsigned char c : address)
        if (c < 0x20 || c >= 0x7F || c == '\\')
            return false;
    return true;
}

bool has_dot_segment(std::string_view address)
{
    size_t at = 0;
    // The bound includes size() so that the empty segment after a final "/" is examined too; the
    // step past the end then finishes the loop.
    while (at <= address.size()) {
        size_t end = address.find('/', at);
        if (end == std::string_view::npos)
            end = address.size();
        std::string_view segment = address.substr(at, end - at);
        if (segment == "." || segment == "..")
            return true;
        at = end + 1;
    }
    return false;
}

// "Cam<n>" with n from 0 to 31 and no leading zero.
std::optional<int> camera_of(std::string_view segment)
{
    if (segment.size() < 4 || !platform::equal_without_case(segment.substr(0, 3), "Cam"))
        return std::nullopt;
    std::string_view digits = segment.substr(3);
    auto n = plain_decimal(digits, 2);
    // "Cam0" and "Cam31" pass; "Cam32" and "Cam07" do not, so each camera has one number form.
    if (!n || *n > 31 || (digits.size() == 2 && digits[0] == '0'))
        return std::nullopt;
    return int(*n);
}

} // namespace

const std::vector<std::string>& admitted_patterns()
{
    static const std::vector<std::string> patterns { "*.avi", "*.gif", "*.html", "*.jpg", "*.wbmp", "*.wml", "*.xhtml",
        "*.chtml", "*.cgi", "*.cab", "*.mpeg", "*.mpg", "*.mpg4", "*.movie", "*." };
    return patterns;
}

std::optional<AdmittedAddress> admit_address(std::string_view decoded)
{
    if (decoded.empty() || decoded[0] != '/' || !safe_bytes(decoded) || has_dot_segment(decoded))
        return std::nullopt;
    AdmittedAddress admitted;
    admitted.address = decoded;
    // "/Cam3" becomes "/Cam3/", while "/" stays as it is. "/index" becomes "/index/" and is then
    // refused as a folder that names no camera.
    if (decoded.find('.') == std::string_view::npos && decoded.size() > 1 && decoded.back() != '/')
        admitted.address += '/';
    size_t slash = admitted.address.rfind('/');
    admitted.folder = admitted.address.substr(0, slash + 1);
    admitted.name = admitted.address.substr(slash + 1);

    if (admitted.folder != "/") {
        // "/Cam<n>/" or "/Cam<n>/JPG/"
        std::string_view inner = std::string_view(admitted.folder).substr(1, admitted.folder.size() - 2);
        // For "/Cam3/JPG/a.jpg" the inner part is "Cam3/JPG", split at 4. A deeper folder leaves
        // "JPG/x" after the split and is refused.
        size_t split = inner.find('/');
        admitted.camera = camera_of(inner.substr(0, split));
        if (!admitted.camera)
            return std::nullopt;
        if (split != std::string_view::npos && !platform::equal_without_case(inner.substr(split + 1), "JPG"))
            return std::nullopt;
    }

    size_t dot = admitted.name.rfind('.');
    admitted.extension = dot == std::string::npos ? std::string() : admitted.name.substr(dot + 1);
    bool admitted_extension = false;
    // Dropping the two characters "*." leaves the bare extension. The pattern "*." leaves an empty
    // one, which is what admits folders.
    for (const auto& pattern : admitted_patterns())
        admitted_extension = admitted_extension || platform::equal_without_case(pattern.substr(2), admitted.extension);
    if (!admitted_extension)
        return std::nullopt;
    return admitted;
}

} // namespace kov::web
