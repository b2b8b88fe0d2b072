// Which addresses the web server serves at all, decided on the decoded
// address alone, before any action or file look-up: no control byte, no byte
// above 127, no "\", no "." or ".." segment; a folder part of "/",
// "/Cam<n>/" or "/Cam<n>/JPG/" (n from 0 to 31, without leading zeros, the
// letters without case); an admitted extension. An address without any dot
// is a folder and gets its "/". Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::web {

// The extensions served, as file patterns, in the order the folder listing
// shows them ("*." is every name without a dot).
const std::vector<std::string>& admitted_patterns();

struct AdmittedAddress {
    std::string address;      // as admitted, "/" appended to a folder
    std::string folder;       // up to and including the last "/"
    std::string name;         // after the last "/"; empty for a folder
    std::string extension;    // after the last "." of the name, without case kept as sent
    std::optional<int> camera; // the camera of a "/Cam<n>/" folder
};

std::optional<AdmittedAddress> admit_address(std::string_view decoded);

} // namespace kov::web
