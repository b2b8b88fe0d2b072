// The dialer's back-ends, for dialer() to choose from.
#pragma once

#include "platform/dialer.h"

#include <memory>

namespace kov::platform {

// The entries of the profile's `dialup_script`; links are files in the
// runtime folder "dialup".
std::unique_ptr<Dialer> make_scripted_dialer();

} // namespace kov::platform
