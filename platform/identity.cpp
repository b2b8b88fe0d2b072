/*
 * Reports the process's identity and capabilities and looks up users and groups. current_identity
 * returns the installed override if there is one and otherwise asks the kernel through
 * real_identity; the lookups and current_capabilities do not consult the override. The override is
 * the mutable state shared between calls, and g_seam_lock guards it. Database lookups retry with
 * larger buffers up to a fixed limit.
 */
#include "platform/identity.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <grp.h>
#include <linux/capability.h>
#include <mutex>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kov::platform {

namespace {

std::mutex g_seam_lock;
// The optional tells whether an override is installed; the Result inside may itself be an error,
// which current_identity then returns as it is.
std::optional<Result<ProcessIdentity>> g_seam;

// Lookups in the group and user databases want a buffer of unknown size.
constexpr size_t kFirstBuffer = 1024;
// Doubling from 1024 reaches this 1 MiB after ten steps; an ERANGE at that size is returned as an
// error instead of retried.
constexpr size_t kLargestBuffer = 1 << 20;

} // namespace

bool ProcessIdentity::has_group(gid_t group) const
{
    // The effective gid is compared separately because getgroups need not include it in the
    // supplementary list.
    return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

Result<ProcessIdentity> real_identity()
{
    ProcessIdentity identity;
    identity.uid = ::geteuid();
    identity.gid = ::getegid();
    // A size of zero only asks for the number of groups and writes nothing.
    int count = ::getgroups(0, nullptr);
    if (count < 0)
        return Error::from_errno("getgroups");
    identity.groups.resize(size_t(count));
    // The list may grow between the two calls only through our own setgroups.
    count = ::getgroups(count, identity.groups.data());
    if (count < 0)
        return Error::from_errno("getgroups");
    identity.groups.resize(size_t(count));
    return identity;
}

Result<ProcessIdentity> current_identity()
{
    {
        // The inner block releases the lock before real_identity makes its system calls.
        std::lock_guard guard(g_seam_lock);
        if (g_seam)
            return *g_seam;
    }
    return real_identity();
}

void set_identity_for_testing(std::optional<Result<ProcessIdentity>> identity)
{
    std::lock_guard guard(g_seam_lock);
    g_seam = std::move(identity);
}

Result<gid_t> lookup_group(const std::string& name_or_gid)
{
    if (name_or_gid.empty())
        return make_error(ErrorCode::InvalidArgument, "empty group name");

    unsigned long number = 0;
    // The whole text must be digits to count as a gid: "100" is gid 100, while "100a" is looked up
    // as a name. So is a number too big for unsigned long.
    auto [end, ec] = std::from_chars(name_or_gid.data(), name_or_gid.data() + name_or_gid.size(), number);
    if (ec == std::errc() && end == name_or_gid.data() + name_or_gid.size()) {
        // gid_t(-1) is the "no change" value of calls such as chown, so with a 32-bit gid_t the
        // largest gid accepted is 4294967294.
        if (number >= static_cast<unsigned long>(gid_t(-1)))
            return make_error(ErrorCode::InvalidArgument, "gid out of range: " + name_or_gid);
        return static_cast<gid_t>(number);
    }

    std::vector<char> buffer(kFirstBuffer);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        // getgrnam_r returns the error number itself, hence the explicit err below; zero with a
        // null `found` means there is no such group.
        int err = ::getgrnam_r(name_or_gid.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < kLargestBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0)
            return Error::from_errno("getgrnam_r " + name_or_gid, err);
        if (!found)
            return make_error(ErrorCode::NotFound, "no group " + name_or_gid);
        return found->gr_gid;
    }
}

namespace {

// One passwd entry by uid or by name, copied out of the lookup's buffer.
template<typename Lookup>
Result<AccountEntry> passwd_entry(const std::string& what, Lookup lookup)
{
    std::vector<char> buffer(kFirstBuffer);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        int err = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < kLargestBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0)
            return Error::from_errno("look up user " + what, err);
        if (!found)
            return make_error(ErrorCode::NotFound, "no user " + what);
        // The home and shell pointers are checked because a std::string cannot be built from null.
        return AccountEntry { found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir ? found->pw_dir : "",
            found->pw_shell ? found->pw_shell : "" };
    }
}

} // namespace

Result<AccountEntry> lookup_account(const std::string& name)
{
    return passwd_entry(name, [&](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

Result<std::vector<gid_t>> groups_of_user(uid_t uid)
{
    auto account = KOV_TRY(passwd_entry(std::to_string(uid), [&](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
        return ::getpwuid_r(uid, entry, buffer, size, found);
    }));

    std::vector<gid_t> groups(16);
    for (;;) {
        int count = int(groups.size());
        // A negative return means the array was too small, and count then normally holds the size
        // needed: with 40 groups the first try at 16 fails and the second uses 40.
        if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
            groups.resize(size_t(count));
            return groups;
        }
        // If count did not grow, doubling still guarantees progress, 16 to 32, so the loop ends in
        // success or at the limit below.
        if (size_t(count) <= groups.size())
            groups.resize(groups.size() * 2);
        else
            groups.resize(size_t(count));
        if (groups.size() > 65536)
            return make_error(ErrorCode::Io, "getgrouplist: too many groups");
    }
}

Result<ProcessCapabilities> current_capabilities()
{
    __user_cap_header_struct header {};
    // Version 3 carries 64 capability bits as two 32-bit halves, so data needs two elements; pid 0
    // means the calling thread.
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return Error::from_errno("capget");
    ProcessCapabilities capabilities;
    // Widening before the shift keeps the upper half: capability 38 is bit 6 of data[1] and lands
    // on bit 38.
    capabilities.effective = uint64_t(data[0].effective) | uint64_t(data[1].effective) << 32;
    return capabilities;
}

} // namespace kov::platform
