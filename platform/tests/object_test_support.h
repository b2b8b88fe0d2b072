// Shared pieces of the named-object tests: the script-driven helper process
// and bounded polling.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kov::testing {

inline ChildProcess start_object_helper(const std::vector<std::string>& steps, std::optional<Identity> identity = std::nullopt)
{
    return ChildProcess::start(helper_path("object_helper"), steps, identity);
}

inline void kill_and_reap(ChildProcess& child)
{
    child.kill(SIGKILL);
    child.wait();
}

// The waits in helper scripts: long enough never to end a healthy test, even
// on a loaded machine where the last of several helpers starts long after
// the first began to wait.
inline const std::string kHelperWait = "300000";

} // namespace kov::testing
