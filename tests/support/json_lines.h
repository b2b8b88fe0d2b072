// The records the test peers write: one JSON object per line.
#pragma once

#include "tests/support/wait_and_read.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace kov::testing {

// Every line of the file as JSON; none while the file is missing.
inline std::vector<nlohmann::json> read_json_lines(const std::string& path)
{
    std::vector<nlohmann::json> lines;
    std::istringstream text(read_file(path));
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

} // namespace kov::testing
