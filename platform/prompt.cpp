/*
 * Sends message boxes and file choosers to the installed prompter or, when there is none, to
 * headless versions that log to standard error and look up the title in the answers file. Both
 * headless paths read that file afresh through scripted_words(), so an edit takes effect at the
 * next prompt. A message box turns the words into button answers, while a file chooser takes the
 * last word as an absolute path.
 */
#include "platform/prompt.h"

#include "platform/profile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace kov::platform {

namespace {

// Does not own the prompter, which must outlive the calls running in it. The release store in
// set_prompter() pairs with the acquire loads, so a thread that sees the pointer also sees the
// finished object.
std::atomic<Prompter*> g_prompter { nullptr };

std::string trim(const std::string& text)
{
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Keeps a script from giving an answer the box has no button for: "cancel" is refused for YesNo,
// and the caller then keeps its default.
bool allowed(PromptButtons buttons, PromptAnswer answer)
{
    switch (buttons) {
    case PromptButtons::Ok: return answer == PromptAnswer::Ok;
    case PromptButtons::OkCancel: return answer == PromptAnswer::Ok || answer == PromptAnswer::Cancel;
    case PromptButtons::YesNo: return answer == PromptAnswer::Yes || answer == PromptAnswer::No;
    case PromptButtons::YesNoCancel:
        return answer == PromptAnswer::Yes || answer == PromptAnswer::No || answer == PromptAnswer::Cancel;
    case PromptButtons::RetryCancel: return answer == PromptAnswer::Retry || answer == PromptAnswer::Cancel;
    case PromptButtons::AbortRetryIgnore:
        return answer == PromptAnswer::Abort || answer == PromptAnswer::Retry || answer == PromptAnswer::Ignore;
    }
    return false;
}

// The answer words scripted for `title`, in file order. The split is at the
// first "=" after the title, so an answer may hold "=" (a path).
std::vector<std::string> scripted_words(const std::string& file, const std::string& title)
{
    std::vector<std::string> words;
    if (file.empty())
        return words;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.size() <= title.size() || line.compare(0, title.size(), title) != 0)
            continue;
        std::string rest = line.substr(title.size());
        auto eq = rest.find('=');
        // The comparison above matches a prefix, so this makes the title exact: for the title
        // "Save", the line "Save as = /tmp/x" leaves "as" before the "=" and is skipped.
        if (eq == std::string::npos || !trim(rest.substr(0, eq)).empty())
            continue;
        words.push_back(trim(rest.substr(eq + 1)));
    }
    return words;
}

// The last line of the answers file whose title matches wins.
bool scripted_answer(const std::string& file, const std::string& title, PromptAnswer& answer)
{
    bool found = false;
    for (const auto& word : scripted_words(file, title)) {
        PromptAnswer parsed;
        // Unknown words are passed over, so "no" followed by "maybe" still gives No.
        if (parse_prompt_answer(word, parsed)) {
            answer = parsed;
            found = true;
        }
    }
    return found;
}

} // namespace

bool parse_prompt_answer(const std::string& word, PromptAnswer& answer)
{
    std::string lower = word;
    // The parameter is an unsigned char because tolower() is undefined for the negative values a
    // plain char can have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, PromptAnswer> words[] = {
        { "ok", PromptAnswer::Ok }, { "cancel", PromptAnswer::Cancel }, { "yes", PromptAnswer::Yes },
        { "no", PromptAnswer::No }, { "retry", PromptAnswer::Retry }, { "abort", PromptAnswer::Abort },
        { "ignore", PromptAnswer::Ignore },
    };
    for (auto& [text, value] : words) {
        if (lower == text) {
            answer = value;
            return true;
        }
    }
    return false;
}

PromptAnswer default_answer(PromptButtons buttons)
{
    switch (buttons) {
    case PromptButtons::Ok:
    case PromptButtons::OkCancel: return PromptAnswer::Ok;
    case PromptButtons::YesNo:
    case PromptButtons::YesNoCancel: return PromptAnswer::Yes;
    case PromptButtons::RetryCancel: return PromptAnswer::Retry;
    case PromptButtons::AbortRetryIgnore: return PromptAnswer::Abort;
    }
    return PromptAnswer::Ok;
}

PromptAnswer show_prompt_headless(const PromptRequest& request)
{
    PromptAnswer answer = default_answer(request.buttons);
    PromptAnswer scripted;
    // The buttons are checked after the last known word has been picked: for a YesNo box, "no"
    // followed by "ok" yields Ok, which is refused, and the default Yes stands.
    if (scripted_answer(profile().prompt_answers, request.title, scripted) && allowed(request.buttons, scripted))
        answer = scripted;
    // Indexed by the value of PromptAnswer, so the order must follow that enum.
    static const char* names[] = { "ok", "cancel", "yes", "no", "retry", "abort", "ignore" };
    std::fprintf(stderr, "kovra: message box \"%s\": %s [answered %s]\n", request.title.c_str(), request.text.c_str(),
        names[static_cast<int>(answer)]);
    return answer;
}

void set_prompter(Prompter* prompter)
{
    g_prompter.store(prompter, std::memory_order_release);
}

PromptAnswer show_prompt(const PromptRequest& request)
{
    if (auto* prompter = g_prompter.load(std::memory_order_acquire))
        return prompter->show(request);
    return show_prompt_headless(request);
}

// A prompter that overrides just show() still answers file choosers, from the script.
std::optional<std::string> Prompter::choose(const FileChooserRequest& request)
{
    return choose_file_headless(request);
}

std::optional<std::string> choose_file_headless(const FileChooserRequest& request)
{
    auto words = scripted_words(profile().prompt_answers, request.title);
    std::optional<std::string> path;
    // Just the last matching line counts here, with no fallback to an earlier one: "cancel", a
    // relative path or an empty answer all leave the path unset, which means cancelled.
    if (!words.empty() && !words.back().empty() && words.back()[0] == '/')
        path = words.back();
    std::fprintf(stderr, "kovra: file chooser \"%s\" (%s): [answered %s]\n", request.title.c_str(),
        request.kind == FileChooserKind::Open ? "open" : "save", path ? path->c_str() : "cancel");
    return path;
}

std::optional<std::string> choose_file(const FileChooserRequest& request)
{
    if (auto* prompter = g_prompter.load(std::memory_order_acquire))
        return prompter->choose(request);
    return choose_file_headless(request);
}

std::vector<FileFilter> parse_file_filter(const std::string& filter)
{
    std::vector<FileFilter> filters;
    size_t at = 0;
    while (at < filter.size()) {
        auto bar = filter.find('|', at);
        // An empty description ends the list. In "Settings Files (*.idb)|*.idb||" the first pair
        // ends at the bar at index 28, and the next round starts at 29 on the final bar and stops.
        if (bar == std::string::npos || bar == at)
            break;
        auto end = filter.find('|', bar + 1);
        // The last pair may lack its closing bar: "A|*.a" still gives one pair, and the loop then
        // ends because at is 6 and the size 5.
        if (end == std::string::npos)
            end = filter.size();
        // Empty patterns, as in "A||", drop this pair and whatever follows it.
        if (end == bar + 1)
            break;
        filters.push_back({ filter.substr(at, bar - at), filter.substr(bar + 1, end - bar - 1) });
        at = end + 1;
    }
    return filters;
}

} // namespace kov::platform
