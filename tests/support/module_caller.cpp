/*
 * Runs the steps a command line names, in order, until one is unknown or fails. The position in
 * argv is shared between the loop and the step being run.
 */
#include "tests/support/module_caller.h"

#include <grp.h>
#include <unistd.h>

namespace kov::testing {

bool StepArguments::number_follows() const
{
    if (m_index + 1 >= m_argc)
        return false;
    const std::string text = m_argv[m_index + 1];
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool drop_identity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    // Groups go first and the user last, since leaving root's uid takes away the right to change
    // the others.
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0
        && ::setresuid(uid, uid, uid) == 0;
}

int run_steps(int argc, char** argv, const std::map<std::string, CallerStep>& steps)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Holds `i` by reference, so arguments a step takes are not read as step names.
        StepArguments arguments(i, argc, argv);
        platform::HRESULT result = platform::S_OK;
        if (auto step = steps.find(name); step != steps.end())
            result = step->second(arguments);
        else if (name == "drop")
            result = drop_identity(65534, 65534) ? platform::S_OK : platform::E_FAIL;
        else
            return 3;
        if (result != platform::S_OK)
            return 3;
        std::fflush(stdout);
    }
    return 0;
}

} // namespace kov::testing
