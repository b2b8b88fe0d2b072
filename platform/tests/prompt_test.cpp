#include "platform/prompt.h"
#include "tests/support/machine_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace kov::platform;

class HeadlessPrompt : public kov::testing::MachineTest {
protected:
    std::string answers_file() { return machine().state_dir() + "/answers"; }
    std::string profile_text() const override { return ""; }

    void script(const std::string& lines)
    {
        if (!kov::testing::running_as_root())
            GTEST_SKIP() << "the profile is only read when root owns it";
        std::ofstream(answers_file()) << lines;
        machine().write_profile("prompt_answers = " + answers_file() + "\n");
    }
};

TEST_F(HeadlessPrompt, WithoutScriptTheDefaultButtonAnswers)
{
    EXPECT_EQ(show_prompt({ "Leave without changes ? - x", "?", PromptIcon::Question, PromptButtons::YesNo }), PromptAnswer::Yes);
    EXPECT_EQ(show_prompt({ "Mutex Error", "no mutex", PromptIcon::Information, PromptButtons::Ok }), PromptAnswer::Ok);
}

TEST_F(HeadlessPrompt, ScriptedAnswersAreTakenByExactTitle)
{
    script("Leave without changes ? = no\n"
           "Other = cancel\n"
           "Retry box = retry\n"
           "Retry box = cancel\n");
    if (IsSkipped())
        return;
    EXPECT_EQ(show_prompt({ "Leave without changes ?", "", PromptIcon::Question, PromptButtons::YesNo }), PromptAnswer::No);
    EXPECT_EQ(show_prompt({ "leave without changes ?", "", PromptIcon::Question, PromptButtons::YesNo }), PromptAnswer::Yes)
        << "titles match exactly";
    EXPECT_EQ(show_prompt({ "Retry box", "", PromptIcon::Warning, PromptButtons::RetryCancel }), PromptAnswer::Cancel)
        << "the last matching line wins";
}

TEST_F(HeadlessPrompt, AnAnswerTheBoxDoesNotOfferFallsBackToItsDefault)
{
    script("Only ok = no\n");
    if (IsSkipped())
        return;
    EXPECT_EQ(show_prompt({ "Only ok", "", PromptIcon::Information, PromptButtons::Ok }), PromptAnswer::Ok);
}

TEST(Prompt, AnInstalledPrompterTakesEveryRequest)
{
    struct Recorder : Prompter {
        std::string last_title;
        PromptAnswer show(const PromptRequest& request) override
        {
            last_title = request.title;
            return PromptAnswer::Cancel;
        }
    } recorder;
    set_prompter(&recorder);
    EXPECT_EQ(show_prompt({ "Secure Error", "x", PromptIcon::Information, PromptButtons::OkCancel }), PromptAnswer::Cancel);
    EXPECT_EQ(recorder.last_title, "Secure Error");
    set_prompter(nullptr);
}
