// The prompt seam: every message box of the system goes through show_prompt(),
// every file chooser through choose_file().
// A process with a display installs a prompter that shows a real dialog; any
// other process logs what it would show on standard error and takes the answer
// scripted in the profile's prompt_answers file ("title = answer" lines, the
// answer one of ok, cancel, yes, no, retry, abort, ignore), or else the box's
// default button. A headless file chooser takes its answer from the same file
// ("title = /path/of/file" or "title = cancel"), or else is cancelled.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kov::platform {

enum class PromptIcon { None, Information, Warning, Error, Question };
enum class PromptButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class PromptAnswer { Ok, Cancel, Yes, No, Retry, Abort, Ignore };

struct PromptRequest {
    std::string title;
    std::string text;
    PromptIcon icon { PromptIcon::Information };
    PromptButtons buttons { PromptButtons::Ok };
};

enum class FileChooserKind { Open, Save };

// A file chooser asks for a path and never opens the file: whoever asked
// decides with which rights it is opened.
struct FileChooserRequest {
    FileChooserKind kind { FileChooserKind::Open };
    std::string title;
    // Pairs of "description|patterns" ended by "||": "Settings Files (*.idb)|*.idb||".
    std::string filter;
    std::string default_extension; // added to a name typed without one ("idb")
    std::string initial_folder;
    std::string initial_name;
    bool overwrite_question { true }; // save: ask before an existing file is chosen
};

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual PromptAnswer show(const PromptRequest&) = 0;
    // The chosen path, or nullopt when cancelled.
    virtual std::optional<std::string> choose(const FileChooserRequest&);
};

// Asks for a path through the installed prompter, or headless.
std::optional<std::string> choose_file(const FileChooserRequest&);

// The headless chooser: log, then the scripted path; nullopt when cancelled
// or nothing is scripted.
std::optional<std::string> choose_file_headless(const FileChooserRequest&);

// The (description, patterns) pairs of a chooser's filter string, in order;
// malformed tails are dropped.
struct FileFilter {
    std::string description;
    std::string patterns; // "*.idb;*.txt"
};
std::vector<FileFilter> parse_file_filter(const std::string& filter);

// Shows the request through the installed prompter, or headless.
PromptAnswer show_prompt(const PromptRequest&);

// Installs the prompter of this process (nullptr: headless again). The caller
// keeps ownership. The Qt adapter installs itself once a QApplication exists.
void set_prompter(Prompter*);

// The answer a box gives when nobody chooses: its first button.
PromptAnswer default_answer(PromptButtons);

// The headless behaviour, also usable on its own: log, then the scripted answer.
PromptAnswer show_prompt_headless(const PromptRequest&);

// Parses an answer word ("yes", "Cancel", ...); false when unknown.
bool parse_prompt_answer(const std::string& word, PromptAnswer& answer);

} // namespace kov::platform
