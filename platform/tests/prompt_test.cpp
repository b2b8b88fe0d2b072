/*
 * Checks how message boxes and file choosers get their answers when nobody is there to click: from
 * a scripted answers file, or else from a default. script() writes the answers and then a profile
 * that names them, after which show_prompt and choose_file look up each request by its title. The
 * last tests cover the splitting of file filters and the replacement of the prompter through
 * set_prompter.
 */
#include "platform/prompt.h"
#include "tests/support/machine_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace kov::platform;

class HeadlessPrompt : public kov::testing::MachineTest {
protected:
    std::string answers_file() { return machine().state_dir() + "/answers"; }
    // Empty text, so there is no prompt_answers key until script() writes one.
    std::string profile_text() const override { return ""; }

    // GTEST_SKIP returns from this helper but not from the test that called it. A test therefore
    // has to check IsSkipped() right afterwards, or it would run on without its answers.
    void script(const std::string& lines)
    {
        if (!kov::testing::running_as_root())
            GTEST_SKIP() << "the profile is only read when root owns it";
        // The temporary stream closes at the end of this statement, so the answers are on disk
        // before the profile points to them.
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
    // The lower-case title matches no line, so the YesNo default comes back. It differs from the
    // scripted No, which makes a wrong match visible.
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
    // A box with nothing but an Ok button cannot answer No, so the script line is passed over.
    EXPECT_EQ(show_prompt({ "Only ok", "", PromptIcon::Information, PromptButtons::Ok }), PromptAnswer::Ok);
}

TEST_F(HeadlessPrompt, FileChoosersTakeTheScriptedPathOrAreCancelled)
{
    // "Export settings as" comes last and begins with an earlier title. As the last matching line
    // wins, a lookup by prefix would wrongly give /tmp/other.idb for "Export settings".
    script("Export settings = /tmp/a b/KOVRA=1.idb\n"
           "Import settings = cancel\n"
           "Relative = settings.idb\n"
           "Export settings as = /tmp/other.idb\n");
    if (IsSkipped())
        return;
    const char filter[] = "Settings Files (*.idb)|*.idb||";
    EXPECT_EQ(choose_file({ FileChooserKind::Save, "Export settings", filter, "idb", "/tmp", "", true }),
        std::optional<std::string>("/tmp/a b/KOVRA=1.idb"))
        << "the path is the whole rest of the line, \"=\" included";
    EXPECT_EQ(choose_file({ FileChooserKind::Open, "Import settings", filter, "idb", "/tmp", "", true }), std::nullopt);
    EXPECT_EQ(choose_file({ FileChooserKind::Open, "Relative", filter, "idb", "/tmp", "", true }), std::nullopt)
        << "only an absolute path is an answer";
    // Without a line for its title a chooser returns nullopt, the same as a scripted cancel.
    EXPECT_EQ(choose_file({ FileChooserKind::Open, "Unscripted", filter, "idb", "/tmp", "", true }), std::nullopt);
}

TEST(FileFilter, PairsOfDescriptionAndPatterns)
{
    // Fields are taken in twos up to the closing "||", so the four fields here make two filters.
    auto filters = parse_file_filter("Settings Files (*.idb)|*.idb|All Files (*.*)|*.*||");
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].description, "Settings Files (*.idb)");
    EXPECT_EQ(filters[0].patterns, "*.idb");
    EXPECT_EQ(filters[1].patterns, "*.*");
    EXPECT_TRUE(parse_file_filter("").empty());
    // A description with no patterns after it does not count as a filter.
    EXPECT_TRUE(parse_file_filter("No patterns|").empty());
    EXPECT_EQ(parse_file_filter("Pictures|*.jpg").size(), 1u) << "a missing \"||\" ends the list";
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
    // The recorder is a local object, so it has to be uninstalled before the test returns.
    set_prompter(nullptr);
}
