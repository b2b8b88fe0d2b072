// A prompter for tests: remembers every message box a test's code shows and
// answers OK. Thread-safe, since the code under test may prompt from any thread.
#pragma once

#include "platform/prompt.h"

#include <mutex>
#include <string>
#include <vector>

namespace kov::testing {

class RecordingPrompter final : public platform::Prompter {
public:
    platform::PromptAnswer show(const platform::PromptRequest& request) override
    {
        std::lock_guard lock(m_lock);
        m_shown.push_back(request);
        if (request.buttons == platform::PromptButtons::YesNo || request.buttons == platform::PromptButtons::YesNoCancel)
            return m_question_answer;
        return platform::PromptAnswer::Ok;
    }
    // How Yes/No questions are answered from now on (until told: OK, which
    // is neither).
    void answer_questions(platform::PromptAnswer answer)
    {
        std::lock_guard lock(m_lock);
        m_question_answer = answer;
    }
    std::vector<platform::PromptRequest> shown()
    {
        std::lock_guard lock(m_lock);
        return m_shown;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(m_lock);
        std::vector<std::string> texts;
        for (const auto& request : m_shown)
            texts.push_back(request.text);
        return texts;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_shown.clear();
    }

private:
    std::mutex m_lock;
    std::vector<platform::PromptRequest> m_shown;
    platform::PromptAnswer m_question_answer { platform::PromptAnswer::Ok };
};

} // namespace kov::testing
