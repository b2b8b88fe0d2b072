/*
 * Answers account questions by comparing user and group ids. The questions about the calling
 * process fetch its identity through token() and look up the profile's group names, and a failed
 * identity read is shown to the user and answered with no. account_membership instead takes any
 * uid, asks the group database and hands a failure back to its caller without a message.
 */
#include "foundation/account_checks.h"

#include "platform/identity.h"
#include "platform/profile.h"
#include "platform/prompt.h"
#include "platform/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kov {

namespace {

// The process's identity; a failure to read it is shown and counts as no identity.
std::optional<platform::ProcessIdentity> token()
{
    auto identity = platform::current_identity();
    if (!identity.ok()) {
        int code = identity.error().system_error;
        // A failure without a system code is shown as EIO, because code 0 would be described as
        // success.
        SystemAccountCheck::ShowSystemError("GetTokenInformation", code ? code : EIO);
        return std::nullopt;
    }
    return std::move(identity.value());
}

std::optional<gid_t> local_group(const std::string& name)
{
    auto group = platform::lookup_group(name);
    if (!group.ok())
        return std::nullopt;
    return *group;
}

// The token first, then the group: a group that does not exist answers no
// without a message.
bool member_of(std::optional<gid_t> (*group_of_check)())
{
    auto identity = token();
    if (!identity)
        return false;
    auto group = group_of_check();
    return group && identity->has_group(*group);
}

} // namespace

bool SystemAccountCheck::IsLocalSystem()
{
    auto identity = token();
    return identity && identity->uid == LocalSystemSid();
}

bool SystemAccountCheck::IsAdministrator()
{
    auto identity = token();
    if (!identity)
        return false;
    // The system account always holds the administrators' group.
    if (identity->uid == LocalSystemSid())
        return true;
    auto groups = AdministratorsSid();
    // Where none of the admin groups exists, the list is empty and anyone but root gets no.
    return std::any_of(groups.begin(), groups.end(), [&](gid_t group) { return identity->has_group(group); });
}

bool SystemAccountCheck::IsKovraAdministrator()
{
    return member_of(&SystemAccountCheck::KovraAdministratorsSid);
}

bool SystemAccountCheck::IsKovraUser()
{
    return member_of(&SystemAccountCheck::KovraUsersSid);
}

uint32_t SystemAccountCheck::CurrentSessionId()
{
    return platform::current_session_id();
}

std::vector<gid_t> SystemAccountCheck::AdministratorsSid()
{
    std::vector<gid_t> groups;
    for (const auto& name : platform::profile().admin_groups) {
        // A name without a group is skipped, so the result can be shorter than the profile's list,
        // or empty.
        if (auto group = local_group(name))
            groups.push_back(*group);
    }
    return groups;
}

std::optional<gid_t> SystemAccountCheck::KovraAdministratorsSid()
{
    return local_group(platform::profile().kovra_administrators_group);
}

std::optional<gid_t> SystemAccountCheck::KovraUsersSid()
{
    return local_group(platform::profile().kovra_users_group);
}

void SystemAccountCheck::ShowSystemError(const std::string& step, int code)
{
    char text[512];
    // The description is null for a code the C library does not know: 5 gives "Input/output
    // error", while 99999 is shown as 0x0001869F.
    if (const char* system_text = ::strerrordesc_np(code))
        std::snprintf(text, sizeof text, "%s failed: %s", step.c_str(), system_text);
    else
        std::snprintf(text, sizeof text, "%s failed: 0x%08X", step.c_str(), static_cast<unsigned>(code));
    // An OK box without a caption of its own: the system's standard "Error".
    platform::show_prompt({ "Error", text, platform::PromptIcon::None, platform::PromptButtons::Ok });
}

platform::Result<AccountMembership> account_membership(uid_t uid)
{
    auto groups = platform::groups_of_user(uid);
    if (!groups.ok())
        return groups.error();
    // A KOVRA group that does not exist counts as not being a member, not as an error.
    auto has = [&](std::optional<gid_t> group) {
        return group && std::find(groups->begin(), groups->end(), *group) != groups->end();
    };
    return AccountMembership { has(SystemAccountCheck::KovraAdministratorsSid()), has(SystemAccountCheck::KovraUsersSid()) };
}

} // namespace kov
