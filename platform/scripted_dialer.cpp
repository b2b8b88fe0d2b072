// The scripted dialer: entries from the profile's `dialup_script`, one line
// each, "NAME RESULT [delay=MS] [stalls] [hangup-delay=MS]". A dial takes
// its delay, or stalls until it is cancelled or times out, then gives
// RESULT; a link is the file "kovra-NAME.link" in the runtime folder
// "dialup", so that every process sees the same link. The script is used
// only when root owns it and nobody else may write it, and is read at every
// use, so a changed script counts at once.
#include "platform/dialer_backends.h"

#include "platform/component.h"
#include "platform/profile.h"
#include "platform/profile_files.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// One usable line of the script. `result` is the code the dial ends with, from 0 to 0xffff, and
// both delays are zero unless the line sets them.
struct ScriptedEntry {
    std::string name;
    int result { 0 };
    Millis delay { 0 };
    bool stalls { false };
    Millis hangup_delay { 0 };
};

// Takes the text only when all of it is a number: "250" passes, while "", "12x", "+5" and "-1"
// fail.
bool parse_number(std::string_view text, long long& out)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

// A word "KEY=MS" when it starts with `key`.
std::optional<Millis> millis_word(const std::string& word, std::string_view key, bool& bad)
{
    // A bare "delay=" without digits is no match either, so it falls through to the caller's last
    // branch and spoils the line.
    if (word.size() <= key.size() || word.compare(0, key.size(), key) != 0)
        return std::nullopt;
    long long value = 0;
    // A value is returned even when the number is bad, which keeps the caller from trying further
    // words; `bad` then drops the whole entry.
    if (!parse_number(std::string_view(word).substr(key.size()), value))
        bad = true;
    return Millis(value);
}

// Gives the entries in file order. A script that cannot be used is logged and gives an empty list,
// so that each name looked up is then unknown.
std::vector<ScriptedEntry> read_script()
{
    const std::string& path = profile().dialup_script;
    if (path.empty()) {
        component_log("scripted dial-up: the profile names no dialup_script");
        return {};
    }
    auto text = read_trusted_file(path, "dial-up script");
    if (!text) {
        component_log("scripted dial-up: " + text.error().message);
        return {};
    }
    std::vector<ScriptedEntry> entries;
    std::istringstream lines(*text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream words(line);
        ScriptedEntry entry;
        std::string result;
        if (!(words >> entry.name) || entry.name[0] == '#')
            continue;
        long long code = 0;
        bool bad = !(words >> result) || !parse_number(result, code) || code > 0xffff;
        entry.result = int(code);
        std::string word;
        while (!bad && words >> word) {
            if (word == "stalls")
                entry.stalls = true;
            else if (auto delay = millis_word(word, "delay=", bad))
                entry.delay = *delay;
            else if (auto delay = millis_word(word, "hangup-delay=", bad))
                entry.hangup_delay = *delay;
            else
                bad = true;
        }
        // Only the faulty line is dropped and the rest still counts. The number includes blank and
        // comment lines, so it matches what an editor shows.
        if (bad) {
            component_log("scripted dial-up: " + path + " line " + std::to_string(number) + " is not understood");
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// When a name stands twice in the script, the first line wins.
std::optional<ScriptedEntry> scripted_entry(const std::string& name)
{
    for (auto& entry : read_script()) {
        if (entry.name == name)
            return entry;
    }
    return std::nullopt;
}

std::string link_file(const std::string& entry)
{
    return dial_link_name(entry) + ".link";
}

// Keeps no state of its own: what can be dialled comes from the script, and what is connected from
// the files in `folder`, an open directory descriptor the caller passes in.
class ScriptedDialer final : public Dialer {
protected:
    std::vector<std::string> entries() override
    {
        std::vector<std::string> names;
        for (const auto& entry : read_script())
            names.push_back(entry.name);
        return names;
    }

    bool link_is_up(int folder, const std::string& entry) override
    {
        struct stat info;
        // A symbolic link or a directory of that name does not count as a link.
        return ::fstatat(folder, link_file(entry).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    }

    int start_link(int folder, const std::string& name, const DialCredentials&, DialWait& wait) override
    {
        auto entry = scripted_entry(name);
        if (!entry)
            return kDialNoSuchEntry;
        // A wait that returns non-zero was cut short, and its code becomes the dial's result
        // before any link file exists.
        if (int stopped = wait.wait(entry->delay))
            return stopped;
        // A stalling entry waits with no duration of its own and its RESULT goes unused: "office 0
        // delay=200 stalls" waits 200 ms, then goes on waiting.
        if (entry->stalls)
            return wait.wait(std::nullopt);
        if (entry->result != kDialSucceeded)
            return entry->result;
        // The file's existence is the link, so the descriptor may close on return. A file left
        // from before is reused, and a symbolic link in its place is refused.
        UniqueFd link(::openat(folder, link_file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!link.valid()) {
            component_log("scripted dial-up: the link of " + name + ": " + Error::from_errno("open").message);
            return kDialCouldNotStart;
        }
        return kDialSucceeded;
    }

    Status end_link(int folder, const std::string& name) override
    {
        // An entry no longer in the script skips the delay, but its link file is still removed
        // below.
        if (auto entry = scripted_entry(name))
            current_clock().sleep_for(std::min(entry->hangup_delay, kDialEndBound));
        // A link that is already gone counts as ended, so hanging up twice succeeds.
        if (::unlinkat(folder, link_file(name).c_str(), 0) != 0 && errno != ENOENT)
            return Error::from_errno("the link of " + name);
        return {};
    }
};

} // namespace

std::unique_ptr<Dialer> make_scripted_dialer()
{
    return std::make_unique<ScriptedDialer>();
}

} // namespace kov::platform
