/*
 * Decodes the UTF-8 by hand in one pass, emitting one byte per sequence or stray byte, so the
 * result never outgrows the input.
 */
#include "camera/device_name.h"

namespace kov {

std::string narrow_device_name(std::string_view utf8)
{
    std::string narrowed;
    narrowed.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= utf8.size();
        uint32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            // Only the lead is consumed, so the bytes after a broken sequence are decoded afresh.
            narrowed.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // C3 A9 gives 0xE9; C5 82 gives 0x142, which is cut to 0x42.
        narrowed.push_back(static_cast<char>(code & 0xFF));
        i += length;
    }
    return narrowed;
}

} // namespace kov
