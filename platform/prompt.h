// The prompt seam: every message box of the system goes through show_prompt().
// A process with a display installs a prompter that shows a real dialog; any
// other process logs what it would show on standard error and takes the answer
// scripted in the profile's prompt_answers file ("title = answer" lines, the
// answer one of ok, cancel, yes, no, retry, abort, ignore), or else the box's
// default button.
#pragma once

#include <string>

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

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual PromptAnswer show(const PromptRequest&) = 0;
};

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
