#include "foundation/dialup_line.h"

#include <cstring>

namespace kov {

DialUpLine::DialUpLine() = default;

DialUpLine::~DialUpLine()
{
    HangUp();
}

int DialUpLine::Connect(const std::atomic<bool>* run, platform::Millis timeout)
{
    m_settings.Reload();
    // Raised before the dial: a hang-up that comes meanwhile sees this user.
    if (!m_holds_use) {
        (void)m_store.IncrementDialUpUserCount();
        m_holds_use = true;
    }
    if (m_settings.GetNoConnection() != 0 || m_settings.GetUseModem() != 1 || m_link)
        return platform::kDialSucceeded;

    const std::string entry = m_settings.GetEntryName();
    platform::DialCredentials credentials { m_settings.GetProviderUser(), m_settings.GetProviderPassword(),
        m_settings.GetProviderDomain() };
    const platform::DialOutcome outcome
        = platform::dialer().Dial(entry, credentials, { .run = run, .timeout = timeout });
    std::memset(credentials.password.data(), 0, credentials.password.size());
    if (outcome.code == platform::kDialSucceeded && outcome.handle) {
        m_link = outcome.handle;
        m_failed_entry.reset();
    } else if (outcome.code != platform::kDialNoSuchEntry && outcome.code != platform::kDialCouldNotStart) {
        m_failed_entry = entry;
    }
    return outcome.code;
}

void DialUpLine::HangUp()
{
    if (!m_holds_use)
        return;
    std::optional<platform::DialHandle> link = m_link;
    if (!link && m_failed_entry)
        link = platform::DialHandle { *m_failed_entry };
    m_link.reset();
    m_failed_entry.reset();
    m_holds_use = false;

    if (!link) {
        (void)m_store.DecrementDialUpUserCount();
        return;
    }
    // The count is lowered inside the entry's lock, so no holder can join
    // the link between the last user's release and the link's end.
    bool lowered = false;
    const platform::Status ended = platform::dialer().HangUp(*link, [&] {
        lowered = true;
        return m_store.DecrementDialUpUserCount() == 0;
    });
    if (!lowered) {
        // Whoever holds the entry's lock is a dialler that counted itself
        // first: the line keeps a user who will end it.
        (void)m_store.DecrementDialUpUserCount();
        m_store.LogError("The dial-up line " + link->entry + " was released without a hang-up: "
            + ended.error().message);
    } else if (!ended.ok()) {
        m_store.LogError("The dial-up line " + link->entry + " did not hang up: " + ended.error().message);
    }
}

} // namespace kov
