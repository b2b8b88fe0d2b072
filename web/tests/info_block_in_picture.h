// The information block a live picture carries: the comment segment tagged
// "KOVRA ALARM", which must be the picture's last segment (FF FE, length,
// the tag, the block, just before FF D9).
#pragma once

#include "web/info_block_segment.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kov::web::testing {

inline std::optional<std::string> info_block_of(const std::string& jpeg)
{
    const std::string tag(kInfoSegmentTag, kInfoSegmentTagSize);
    for (size_t at = jpeg.find("\xff\xfe"); at != std::string::npos; at = jpeg.find("\xff\xfe", at + 1)) {
        if (jpeg.compare(at + 4, tag.size(), tag) != 0)
            continue;
        size_t length = (uint8_t(jpeg[at + 2]) << 8) | uint8_t(jpeg[at + 3]);
        if (at + 2 + length + 2 != jpeg.size())
            return std::nullopt; // not the last segment
        return jpeg.substr(at + 4 + tag.size(), length - 2 - tag.size());
    }
    return std::nullopt;
}

} // namespace kov::web::testing
