// One holder's use of the shared dial-up line. The connection module's
// workers, the update check and the mail client each embed one; the holders
// of all programs share the line through `GlobalState::DialUpUserCount`, and
// the holder that brings the count back to 0 ends the link.
//
// A holder has at most one use: connecting again while it holds one raises
// nothing, and hanging up without one lowers nothing, so no holder can leave
// the count raised for ever or lower another's use. The count is raised
// before a dial and lowered inside the entry's lock, so a hang-up never ends
// a link another holder has just joined.
//
// PascalCase members are the system's shared vocabulary. One thread uses a
// holder at a time; a holder several threads share is guarded by its owner.
#pragma once

#include "foundation/connection_settings.h"
#include "foundation/settings_store.h"
#include "platform/dialer.h"

#include <atomic>
#include <optional>
#include <string>

namespace kov {

// How long a dial may take when its caller does not say.
inline constexpr platform::Millis kDefaultDialTimeout { 120000 };

class DialUpLine {
public:
    DialUpLine();
    // Gives a use still held back, as HangUp does.
    ~DialUpLine();
    DialUpLine(const DialUpLine&) = delete;
    DialUpLine& operator=(const DialUpLine&) = delete;

    // Loads the connection record again and takes this holder's use of the
    // line when it holds none. With a modem connection and no link of its
    // own it dials `EntryName` with the provider's log-in, under `run`
    // (clearing it cancels the dial; nullptr: never) and `timeout`.
    // Returns the dial's result (platform/dialer.h), or 0 when nothing was
    // dialled: a local network, "no connection", or a link already held.
    int Connect(const std::atomic<bool>* run = nullptr, platform::Millis timeout = kDefaultDialTimeout);

    // Gives this holder's use back; the last user of the line ends its link.
    // Nothing when the holder holds no use.
    void HangUp();

    bool holds_use() const { return m_holds_use; }
    bool holds_link() const { return m_link.has_value(); }

private:
    SettingsStore m_store;
    ConnectionSettings m_settings;
    bool m_holds_use { false };
    // The link this holder dialled or joined.
    std::optional<platform::DialHandle> m_link;
    // The entry of a dial that failed: its hang-up still goes through the
    // entry's lock, so that a link another holder brought up meanwhile ends
    // when this use was the last.
    std::optional<std::string> m_failed_entry;
};

} // namespace kov
