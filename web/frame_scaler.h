// The box filter that shrinks camera frames for phones. Steps are counted in
// tenths of a source pixel: target pixel (x, y) is the mean of a box that
// starts at source column x * (10 W / w) / 10 and row y * (10 H / h) / 10 and
// spans (10 W / w) / 10 columns and (10 H / h) / 10 rows. A source smaller
// than the target in a direction gives boxes of one source pixel there; every
// box is kept within the source. Row order and channel order stay as they are.
#pragma once

#include "platform/frame.h"

namespace kov::web {

// The scaled frame; an empty one for a view without its pixels or a target
// size below 1.
platform::Frame scale_frame(platform::FrameView source, int width, int height);

} // namespace kov::web
