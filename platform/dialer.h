// The dial-up entries of the machine and their links to the provider: what
// stands in for the system's Remote Access. Every program that needs the
// line dials through `dialer()`, the back-end the profile names.
//
// Rules every back-end keeps:
// - An entry's name fits a 31-character record field, holds no "/" and no
//   control byte, and does not begin with "."; a name the back-end does not
//   list is no entry, and dialling it starts nothing.
// - One link per entry, named "kovra-" + the entry's name.
// - Dials and hang-ups of one entry take turns through a lock file per entry
//   in the machine's runtime folder "dialup" (root's own).
// - A dial of an entry whose link is up starts nothing: it joins that link.
// - A dial that is cancelled or times out ends what it started before it
//   returns; ending a link takes at most kDialEndBound.
// - The password reaches no command line, log line or record file.
//
// The profile's `dialup_record` file, when named, gets a line for every dial
// ("dial ENTRY USER DOMAIN RESULT"), join, hang-up, cancel and time-out, so
// that tests in other processes see what happened.
//
// Dialling needs root. Thread-safe: the back-ends keep no state in memory.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

// Result codes of a dial. 0 is success; a back-end that runs a dialling
// program gives that program's exit status for its failures; the layer's own
// failures are numbered from 1000 up, above every exit status.
inline constexpr int kDialSucceeded = 0;
inline constexpr int kDialNoSuchEntry = 1000;
inline constexpr int kDialCancelled = 1001;
inline constexpr int kDialTimedOut = 1002;
inline constexpr int kDialCouldNotStart = 1003;

inline constexpr size_t kMaxDialEntryName = 31;
// The longest that ending a dial or a link may take, in every back-end.
inline constexpr Millis kDialEndBound { 5000 };
// How long a hang-up waits for the entry's lock.
inline constexpr Millis kHangUpLockBound { 5000 };

inline constexpr char kDialupRuntimeFolder[] = "dialup";
inline constexpr char kDialLinkPrefix[] = "kovra-";

// Whether `name` may be an entry's name at all (whatever the back-end lists).
bool is_dial_entry_name(std::string_view name);
// "kovra-" + entry.
std::string dial_link_name(std::string_view entry);

// How a caller bounds its dial: clearing `run` cancels it (nullptr: the
// caller never cancels), and it times out after `timeout`; both through the
// clock seam.
struct DialControl {
    const std::atomic<bool>* run { nullptr };
    Millis timeout { 0 };
};

struct DialCredentials {
    std::string user;
    std::string password;
    std::string domain;
};

// A link that is up; every holder of it has the same handle.
struct DialHandle {
    std::string entry;
    bool operator==(const DialHandle&) const = default;
};

// A dial's run flag and deadline, watched in steps through the clock seam.
class DialWait {
public:
    explicit DialWait(const DialControl&);
    // kDialCancelled or kDialTimedOut once the dial must stop, else 0.
    int stopped() const;
    // Waits `duration` (forever when empty), or less when the dial must stop;
    // returns stopped() then.
    int wait(std::optional<Millis> duration);

private:
    const std::atomic<bool>* m_run;
    SteadyTime m_deadline;
};

struct DialOutcome {
    int code { kDialCouldNotStart };
    std::optional<DialHandle> handle; // on success only
};

class Dialer {
public:
    virtual ~Dialer() = default;

    // The entries that can be dialled, in the back-end's order.
    std::vector<std::string> ListEntries();

    // Brings the entry's link up, or joins it when it is up. Waits for the
    // entry's lock, then for the link, under `control`.
    DialOutcome Dial(std::string_view entry, const DialCredentials&, const DialControl&);

    // Asks `is_last_user` inside the entry's lock (the caller lowers its
    // count of users there) and ends the link only when it answers yes.
    // TimedOut, without asking, when the lock is not had within
    // kHangUpLockBound; an error after asking when the link would not end.
    Status HangUp(const DialHandle&, const std::function<bool()>& is_last_user);

protected:
    // What a back-end does; each is called inside the entry's lock.
    virtual std::vector<std::string> entries() = 0;
    virtual bool link_is_up(int folder, const std::string& entry) = 0;
    // Brings the link up, or returns a failure code having ended all it
    // started (kDialCancelled or kDialTimedOut when `wait` says so).
    virtual int start_link(int folder, const std::string& entry, const DialCredentials&, DialWait& wait) = 0;
    virtual Status end_link(int folder, const std::string& entry) = 0;
};

// The machine's dialer: the scripted one when the profile says
// `dialup_backend = scripted`, else the one on pppd.
Dialer& dialer();

} // namespace kov::platform
