// The prompt seam on Qt: message boxes and file choosers shown as Qt dialogs
// on the GUI thread, whichever thread asks. On a machine whose profile names
// prompt_answers nothing is shown: the scripted answers hold, as headless.
#pragma once

#include "platform/prompt.h"

#include <QString>

namespace kov::platform {
class UiHost;
}

namespace kov::ui {

class QtPrompter final : public platform::Prompter {
public:
    // `host` runs a box asked for on another thread on the GUI thread; without
    // one such a box is answered headless.
    explicit QtPrompter(platform::UiHost* host);

    platform::PromptAnswer show(const platform::PromptRequest&) override;
    std::optional<std::string> choose(const platform::FileChooserRequest&) override;

    // The message box's text as shown: Latin-1, "\r\n" as a line break.
    static QString box_text(const std::string& text);
    // A chooser's filter string as Qt's name filters.
    static QStringList name_filters(const std::string& filter);

private:
    platform::PromptAnswer show_here(const platform::PromptRequest&);
    std::optional<std::string> choose_here(const platform::FileChooserRequest&);
    bool on_gui_thread() const;

    platform::UiHost* m_host;
};

} // namespace kov::ui
