// The dialer's back-ends, for dialer() to choose from.
#pragma once

#include "platform/dialer.h"

#include <memory>
#include <string>
#include <vector>

namespace kov::platform {

// The entries of the profile's `dialup_script`; links are files in the
// runtime folder "dialup".
std::unique_ptr<Dialer> make_scripted_dialer();

// The peers files of the profile's `ppp_peers`; a dial runs `pppd_program`,
// and a link is a live pppd named by its pid file in `ppp_pid_folder`.
std::unique_ptr<Dialer> make_pppd_dialer();

// The descriptor pppd reads the password from (its passwordfd plugin).
inline constexpr int kPppdPasswordDescriptor = 3;

// pppd's arguments for a dial of `entry` through its peers file: "file",
// "user" (domain + "\\" + user when a domain is given), the passwordfd
// plugin on kPppdPasswordDescriptor, "linkname kovra-<entry>" and "updetach".
std::vector<std::string> pppd_arguments(const std::string& peers_file, const std::string& entry,
    const DialCredentials& credentials);

} // namespace kov::platform
