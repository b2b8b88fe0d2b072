/*
 * Dials and ends links in a fixed order around the back-end's virtual steps. Dial and HangUp open
 * the runtime folder, take the entry's lock file and, while holding it, ask whether the link is up
 * before they start or end it. One DialWait carries the run flag and the deadline through the wait
 * for the lock and on into the back-end. The lock lives in a descriptor, so each return releases
 * it, and outcomes go to the record file.
 */
#include "platform/dialer.h"

#include "platform/component.h"
#include "platform/dialer_backends.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "platform/profile_files.h"
#include "platform/runtime_folder.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// How often a dial looks at its run flag, its deadline and the entry's lock.
constexpr Millis kDialPollStep { 10 };

// Record texts keep to one line whatever a record field holds.
std::string record_text(std::string_view text)
{
    // Control bytes become "?", so a user name "a\nb" is recorded as "a?b" and cannot begin a
    // record line of its own.
    std::string line(text);
    std::replace_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return line;
}

void record(const std::string& line)
{
    append_record_line(profile().dialup_record, line);
}

Result<UniqueFd> open_dialup_folder()
{
    return open_runtime_folder(machine().runtime_dir + "/" + kDialupRuntimeFolder, FolderSharing::RootOnly,
        FolderCreation::IfMissing);
}

// The entry's lock, held while the descriptor lives; 0 and the lock, or why
// the wait ended without it.
struct EntryLock {
    int code { kDialCouldNotStart };
    UniqueFd fd;
};

// The lock file is left in the folder afterwards; the lock belongs to the open descriptor and ends
// when that closes, also when the process dies.
EntryLock lock_entry(int folder, const std::string& entry, DialWait& wait)
{
    const std::string name = dial_link_name(entry) + ".lock";
    UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        component_log("dial-up: the lock of " + entry + ": " + Error::from_errno("open").message);
        return {};
    }
    // The lock is tried without blocking, because a blocking flock would see neither the run flag
    // nor the deadline. Between attempts the wait sleeps one step and reports a stop.
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return { kDialSucceeded, std::move(fd) };
        if (errno != EWOULDBLOCK && errno != EINTR) {
            component_log("dial-up: the lock of " + entry + ": " + Error::from_errno("flock").message);
            return {};
        }
        if (int stopped = wait.wait(kDialPollStep))
            return { stopped, {} };
    }
}

} // namespace

bool is_dial_entry_name(std::string_view name)
{
    if (name.empty() || name.size() > kMaxDialEntryName || name.front() == '.')
        return false;
    // The cast to unsigned keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative
    // and so as control bytes.
    return std::none_of(name.begin(), name.end(),
        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string dial_link_name(std::string_view entry)
{
    return kDialLinkPrefix + std::string(entry);
}

// The deadline is fixed here, so time spent waiting for the lock is taken from the link's: with a
// timeout of 30 s, 4 s at the lock leave 26 s.
DialWait::DialWait(const DialControl& control)
    : m_run(control.run)
    , m_deadline(current_clock().steady_now() + control.timeout)
{
}

// The flag is looked at first, so a dial that is both cancelled and late counts as cancelled.
int DialWait::stopped() const
{
    if (m_run && !m_run->load())
        return kDialCancelled;
    if (current_clock().steady_now() >= m_deadline)
        return kDialTimedOut;
    return kDialSucceeded;
}

int DialWait::wait(std::optional<Millis> duration)
{
    const std::optional<SteadyTime> end = duration
        ? std::optional<SteadyTime>(current_clock().steady_now() + *duration)
        : std::nullopt;
    for (;;) {
        // The stop is checked before the duration, so even a wait of 0 reports a cancelled or late
        // dial.
        if (int why = stopped())
            return why;
        const SteadyTime now = current_clock().steady_now();
        if (end && now >= *end)
            return kDialSucceeded;
        Millis step = kDialPollStep;
        // A wait of 25 ms sleeps about 10, 10 and 5 ms. Rounding up turns a rest of 0.3 ms into 1
        // ms; rounded down it would be 0 and the loop would spin.
        if (end)
            step = std::min(step, std::chrono::ceil<Millis>(*end - now));
        current_clock().sleep_for(step);
    }
}

std::vector<std::string> Dialer::ListEntries()
{
    std::vector<std::string> listed = entries();
    std::erase_if(listed, [](const std::string& name) { return !is_dial_entry_name(name); });
    return listed;
}

DialOutcome Dialer::Dial(std::string_view entry_name, const DialCredentials& credentials, const DialControl& control)
{
    const std::string entry(entry_name);
    // Checked before the folder is opened, so an unlisted name leaves no lock file behind.
    const std::vector<std::string> listed = ListEntries();
    if (std::find(listed.begin(), listed.end(), entry) == listed.end())
        return { kDialNoSuchEntry, std::nullopt };

    DialWait wait(control);
    auto folder = open_dialup_folder();
    if (!folder) {
        component_log("dial-up: " + folder.error().message);
        return { kDialCouldNotStart, std::nullopt };
    }
    EntryLock lock = lock_entry(folder->get(), entry, wait);
    if (lock.code != kDialSucceeded) {
        if (lock.code == kDialCancelled)
            record("cancel " + entry);
        else if (lock.code == kDialTimedOut)
            record("timeout " + entry);
        return { lock.code, std::nullopt };
    }

    // Since this is asked under the lock, a second caller that waited out the first one's dial
    // finds the link up and joins it; its credentials are not used.
    if (link_is_up(folder->get(), entry)) {
        record("join " + entry);
        return { kDialSucceeded, DialHandle { entry } };
    }
    const int code = start_link(folder->get(), entry, credentials, wait);
    // Each other result is recorded as a dial, success included, as in "dial office USER DOMAIN
    // 0". The password is left out.
    if (code == kDialCancelled)
        record("cancel " + entry);
    else if (code == kDialTimedOut)
        record("timeout " + entry);
    else
        record("dial " + entry + " " + record_text(credentials.user) + " " + record_text(credentials.domain) + " "
            + std::to_string(code));
    if (code != kDialSucceeded)
        return { code, std::nullopt };
    return { kDialSucceeded, DialHandle { entry } };
}

Status Dialer::HangUp(const DialHandle& handle, const std::function<bool()>& is_last_user)
{
    // Only the form of the name is checked, not the list, so a link can still be ended after its
    // entry has left the list.
    if (!is_dial_entry_name(handle.entry))
        return make_error(ErrorCode::InvalidArgument, "no dial-up entry is named " + record_text(handle.entry));
    auto folder = KOV_TRY(open_dialup_folder());
    // With no run flag this wait cannot be cancelled; only the lock bound ends it.
    DialWait wait({ .run = nullptr, .timeout = kHangUpLockBound });
    EntryLock lock = lock_entry(folder.get(), handle.entry, wait);
    if (lock.code == kDialTimedOut)
        return make_error(ErrorCode::TimedOut, "the dial-up entry " + handle.entry + " stayed busy");
    if (lock.code != kDialSucceeded)
        return make_error(ErrorCode::Io, "the lock of the dial-up entry " + handle.entry + " could not be had");

    // `is_last_user` comes first because the caller lowers its count in it, which must happen even
    // when the link is already down. The lock keeps another dial from joining between the answer
    // and the end of the link.
    if (!is_last_user() || !link_is_up(folder.get(), handle.entry))
        return {};
    KOV_TRY(end_link(folder.get(), handle.entry));
    record("hangup " + handle.entry);
    return {};
}

Dialer& dialer()
{
    // Both back-ends are built once, on the first call, and live until the process ends; the
    // profile's choice is read on every call.
    static const std::unique_ptr<Dialer> scripted = make_scripted_dialer();
    static const std::unique_ptr<Dialer> pppd = make_pppd_dialer();
    if (profile().dialup_backend == DialupBackend::Scripted)
        return *scripted;
    return *pppd;
}

} // namespace kov::platform
