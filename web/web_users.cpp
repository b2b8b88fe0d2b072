/*
 * Keeps the list of web users and checks log-ins against it, and stores the separate local log-in
 * pair. LoadUsers must run before CheckWebUser, which only looks at the list in memory, so a later
 * change in the store has no effect until the next load. Random texts serve both the random user
 * and the local pair.
 */
#include "web/web_users.h"

#include "platform/random.h"
#include "web/decimal_text.h"

#include <array>
#include <cctype>
#include <cstring>

namespace kov::web {

namespace {

// The stored pair is two fields of this size, name first, so the password starts at byte 32 of 64.
constexpr size_t kPairField = 32;
constexpr size_t kLocalPairLength = 16;

} // namespace

std::string random_text(size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    // Rejected bytes leave gaps, so another block of 32 is drawn until the text is long enough.
    while (text.size() < length) {
        std::array<uint8_t, 32> bytes {};
        platform::os_random_bytes(bytes);
        for (uint8_t b : bytes) {
            // 252 = 7 * 36: anything above would favour the first digits.
            if (b < 252 && text.size() < length)
                text += kDigits[b % 36];
        }
    }
    return text;
}

bool same_secret_text(std::string_view a, std::string_view b)
{
    size_t length = std::max(a.size(), b.size());
    // Starts from the lengths, since missing characters count as 0 below and a text followed by
    // zero bytes would otherwise equal the shorter one.
    unsigned difference = unsigned(a.size() ^ b.size());
    for (size_t i = 0; i < length; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= unsigned(std::tolower(x) ^ std::tolower(y));
    }
    return difference == 0;
}

LocalLoginPair read_local_login_pair()
{
    std::array<uint8_t, 2 * kPairField> bytes {};
    SettingsStore().ReadValue(kHttpServerSettingsSection, kLocalLoginValue, bytes, KeySetMode::Installation);
    auto field = [&](size_t at) {
        const char* start = reinterpret_cast<const char*>(bytes.data() + at);
        // strnlen stops at the field's end, so a name that fills all 32 bytes needs no terminator
        // and does not run into the password.
        return std::string(start, strnlen(start, kPairField));
    };
    LocalLoginPair pair { field(0), field(kPairField) };
    bytes.fill(0);
    return pair;
}

LocalLoginPair ensure_local_login_pair()
{
    LocalLoginPair pair = read_local_login_pair();
    // Only the name is tested: a stored pair with a name but an empty password is kept as it is.
    if (!pair.name.empty())
        return pair;
    pair = { random_text(kLocalPairLength), random_text(kLocalPairLength) };
    std::array<uint8_t, 2 * kPairField> bytes {};
    // 16 characters go into a zeroed field of 32, and the zeros left over end the text when it is
    // read back.
    std::memcpy(bytes.data(), pair.name.data(), pair.name.size());
    std::memcpy(bytes.data() + kPairField, pair.password.data(), pair.password.size());
    SettingsStore().WriteValue(kHttpServerSettingsSection, kLocalLoginValue, bytes, KeySetMode::Installation);
    bytes.fill(0);
    return pair;
}

void WebUsers::LoadUsers(HttpServerSettings& settings)
{
    m_users.clear();
    settings.Load();
    if (settings.GetRandomUserMode()) {
        // The random user is enabled but has no right to switch the alarm. The texts are copied
        // into the settings and saved before the user is moved into the list.
        WebUser user { MakeRandomText(), MakeRandomText(), true, false };
        settings.SetRandomUserName(user.name);
        settings.SetRandomPassword(user.password);
        settings.Save();
        m_users.push_back(std::move(user));
        return;
    }
    SettingsStore store;
    std::string name;
    platform::SystemTime written;
    for (size_t i = 0; store.EnumSettingsSubkey(kServerUsersList, i, name, written); ++i) {
        auto number = plain_decimal(name, 6);
        if (!number)
            continue; // not a user's entry
        ServerUserSettings record;
        if (record.Load(int(*number)))
            m_users.push_back({ record.GetName(), record.GetPassword(), record.IsEnabled(), record.GetMaySwitchAlarm() });
    }
}

void WebUsers::RemoveUsers(HttpServerSettings& settings)
{
    m_users.clear();
    // Loaded first so that the save writes back the other settings as stored and clears only the
    // random user.
    settings.Load();
    settings.SetRandomUserName("");
    settings.SetRandomPassword("");
    settings.Save();
}

std::optional<bool> WebUsers::CheckWebUser(std::string_view name, std::string_view password) const
{
    const WebUser* last = nullptr;
    for (const auto& user : m_users) {
        // Both compared for every user, so the time tells nothing of who matched.
        bool name_matches = same_secret_text(name, user.name);
        bool password_matches = same_secret_text(password, user.password);
        if (name_matches && password_matches)
            last = &user;
    }
    // If two entries match, an enabled one followed by a disabled one, the log-in fails, because
    // the last match decides. A result of false is a successful log-in without the switch right,
    // so callers must test for a value first.
    if (!last || !last->enabled)
        return std::nullopt;
    return last->may_switch_alarm;
}

} // namespace kov::web
