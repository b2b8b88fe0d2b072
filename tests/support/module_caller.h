// The frame of the small programs that create a module's object through the
// component runtime and make the calls their arguments name, one after the
// other, so that a test can have them made by a real process of another user.
#pragma once

#include "platform/component.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kov::testing {

// The command line after a step's name: each step takes its own arguments.
class StepArguments {
public:
    StepArguments(int& index, int argc, char** argv) : m_index(index), m_argc(argc), m_argv(argv) {}

    // The next argument, "" when none is left.
    std::string next() { return m_index + 1 < m_argc ? m_argv[++m_index] : ""; }
    int next_number() { return std::atoi(next().c_str()); }
    // Whether an argument follows and is all digits (an optional number).
    bool number_follows() const;

private:
    int& m_index;
    int m_argc;
    char** m_argv;
};

using CallerStep = std::function<platform::HRESULT(StepArguments&)>;

// Goes on as `uid` and `gid` with exactly `groups` as the supplementary
// groups (from root); false when any part fails.
bool drop_identity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {});

// Makes the steps argv names, in turn, flushing the output after each.
// "drop" (to user and group 65534) is every caller's unless `steps` has its
// own. Returns 0, or 3 at an unknown step or one whose call did not give S_OK.
int run_steps(int argc, char** argv, const std::map<std::string, CallerStep>& steps);

// Creates `clsid`'s object; prints "create=XXXXXXXX" when that fails.
template <class Interface>
bool create_module_object(const platform::Guid& clsid, platform::InterfacePtr<Interface>& object)
{
    platform::HRESULT created = platform::component_runtime().create_instance(clsid, object);
    if (platform::succeeded(created))
        return true;
    std::printf("create=%08x\n", static_cast<unsigned>(created));
    return false;
}

} // namespace kov::testing
