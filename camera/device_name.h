// Device names as the camera records keep them: 8-bit text.
#pragma once

#include <string>
#include <string_view>

namespace kov {

// A device name as 8-bit text: each character of the UTF-8 text narrowed to
// its low byte (so Latin-1 names keep their letters); a byte that is no valid
// UTF-8 is kept as it is.
std::string narrow_device_name(std::string_view utf8);

} // namespace kov
