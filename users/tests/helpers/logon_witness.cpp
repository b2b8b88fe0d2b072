// Started as another user without arguments, writes what it was given into
// $HOME/witness: its uid, gid, groups, folder, session and environment.
#include "platform/identity.h"
#include "platform/session.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern char** environ;

int main()
{
    const char* home = std::getenv("HOME");
    if (!home)
        return 3;
    // RunAsUser sets HOME from the account's entry, so the file lands in a folder the account
    // owns.
    std::string path = std::string(home) + "/witness";
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out)
        return 4;
    auto identity = kov::platform::real_identity();
    if (!identity.ok())
        return 5;
    std::fprintf(out, "uid %u\ngid %u\ngroups", unsigned(identity->uid), unsigned(identity->gid));
    auto groups = identity->groups;
    // Sorted so that a test can compare the line with a fixed text such as "47001 47102".
    std::sort(groups.begin(), groups.end());
    for (gid_t group : groups)
        std::fprintf(out, " %u", unsigned(group));
    char folder[PATH_MAX] = {};
    // The leading line break ends the "groups" line, which the loop above leaves open.
    std::fprintf(out, "\nfolder %s\nsession %u\n", ::getcwd(folder, sizeof folder) ? folder : "?",
        unsigned(kov::platform::current_session_id()));
    for (char** item = environ; *item; ++item)
        std::fprintf(out, "env %s\n", *item);
    // Buffered text may reach the disk only at fclose, so a failed write shows here as exit status
    // 6.
    return std::fclose(out) == 0 ? 0 : 6;
}
