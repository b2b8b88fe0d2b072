// Child processes started "in session N" for tests, through the layer's
// launcher (the launch_in_session helper, which needs root) and, for another
// identity, the run_as helper, which keeps the recorded pid.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov::testing {

inline std::vector<std::string> run_as_arguments(const Identity& identity)
{
    std::string groups;
    for (gid_t group : identity.groups)
        groups += (groups.empty() ? "" : ",") + std::to_string(group);
    return { helper_path("run_as"), std::to_string(identity.uid), std::to_string(identity.gid),
        groups.empty() ? "-" : groups };
}

// Starts helper `name` with `args` in `session`, as `identity` when given.
inline ChildProcess start_helper_in_session(uint32_t session, const std::optional<Identity>& identity,
    const std::string& name, const std::vector<std::string>& args)
{
    std::vector<std::string> launch { std::to_string(session) };
    if (identity) {
        if (auto why = why_unreachable(helper_path(name), *identity); !why.empty()) {
            ADD_FAILURE() << why;
            return {};
        }
        auto run_as = run_as_arguments(*identity);
        launch.insert(launch.end(), run_as.begin(), run_as.end());
    }
    launch.push_back(helper_path(name));
    launch.insert(launch.end(), args.begin(), args.end());
    return ChildProcess::start(helper_path("launch_in_session"), launch);
}

} // namespace kov::testing
