// The published initial tables of Blowfish (hexadecimal digits of pi), for
// checking the settings cipher against the published test vectors.
#pragma once

#include "foundation/settings_cipher.h"

namespace kov::testing {

const CipherTables& blowfish_pi_tables();

}
