/*
 * Checks the option splitter with a table of strings, and the starting of programs with real
 * processes. The fixture puts links to a witness program, and small shell scripts, into a folder
 * of the test machine and saves records that point at them; the tests then set the alarm state,
 * start the programs and read the log that each one writes beside its own path. Started programs
 * run detached, so the tests poll for log lines instead of waiting for a process to end.
 */
#include "outputs/programs/run_program.h"

#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

using namespace kov;
using namespace kov::testing;
namespace fs = std::filesystem;

namespace {

// The middle of a witness line. The list names every descriptor the witness found open, so one
// more inherited from the starter would lengthen it and fail the comparison.
constexpr char kNoDescriptorsOfOurs[] = "session=own fds=0:/dev/null,1:/dev/null,2:/dev/null args=";

// Needs root, because files created here belong to the user running the test and the starter
// refuses those that root does not own. Without root the tests are skipped, not failed.
class ProgramsTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the programs started must belong to root";
        m_folder = machine().root() + "/programs";
        fs::create_directories(m_folder + "/my programs");
    }

    // A program of the folder that runs the witness under its own name.
    std::string witness(const std::string& name)
    {
        const std::string path = m_folder + "/" + name;
        // The witness names its log after argv[0], so each link gets a log of its own although all
        // run the same binary. The ownership check follows the link and sees the helper itself.
        fs::create_symlink(helper_path("program_witness"), path);
        return path;
    }

    // The mode is set with chmod after the file is written, because the umask could strip the
    // group write bit at creation, and the 0775 case depends on that bit.
    std::string script(const std::string& name, mode_t mode)
    {
        const std::string path = m_folder + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"args=$*\" >> \"" << path << ".log\"\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Numbers count up from 0 in call order, and the expected lists of started programs are
    // written in that same order.
    void add_program(const std::string& target, const std::string& options, AlarmState state, bool enabled = true)
    {
        ProgramRecord record;
        record.SetNumber(m_count++);
        record.SetTarget(target);
        record.SetOptions(options);
        record.SetState(int32_t(state));
        record.SetEnabled(enabled ? 1 : 0);
        record.Save();
    }

    static std::string log_of(const std::string& target) { return read_file(target + ".log"); }
    // Waits for at least this many lines; a test that needs an exact number has to count again
    // afterwards.
    static bool has_lines(const std::string& target, size_t lines)
    {
        return eventually([&] { return count_of(log_of(target), "\n") >= lines; });
    }
    std::string error_log() { return read_file(machine().install_root() + "/Data/Error.log"); }

    std::string m_folder;
    int32_t m_count { 0 };
};

} // namespace

TEST(CommandLineSplit, FollowsTheWindowsRules)
{
    // The expected values are C++ literals too: the case with three backslashes before a quote
    // reads a\\\"b as input and a\"b as its one argument.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        { "", {} },
        { "   ", {} },
        { "a b\tc", { "a", "b", "c" } },
        { "  lead  and  trail  ", { "lead", "and", "trail" } },
        { "\"two words\" one", { "two words", "one" } },
        { "a\"b c\"d", { "ab cd" } },
        { "\"\"", { "" } },
        { "\\\"quoted\\\"", { "\"quoted\"" } },
        { "c:\\dir\\file", { "c:\\dir\\file" } },
        { "\"c:\\dir\\\\\" next", { "c:\\dir\\", "next" } },
        { "a\\\\\\\"b", { "a\\\"b" } },
        { "\"say \"\"hi\"\"\"", { "say \"hi\"" } },
        { "\"unclosed arg", { "unclosed arg" } },
    };
    for (const auto& [options, arguments] : cases)
        EXPECT_EQ(split_command_line(options), arguments) << options;
}

TEST_F(ProgramsTest, EachStateStartsItsEnabledProgramsAndOnlyCheckedFiles)
{
    const std::string alarm_one = witness("alarm one");
    const std::string alarm_two = m_folder + "/my programs/alarm two";
    fs::create_symlink(helper_path("program_witness"), alarm_two);
    const std::string on_one = witness("on one");
    const std::string disabled = witness("disabled");
    const std::string writable = script("writable.sh", 0775);
    const std::string good_script = script("good.sh", 0755);

    add_program(alarm_one, "first \"second arg\" \"with \\\"quote\\\"\"", AlarmState::Alarm);
    add_program(alarm_two, "", AlarmState::Alarm);
    add_program(on_one, "on", AlarmState::On);
    add_program(disabled, "", AlarmState::Alarm, false);
    // A relative path, refused before any file is opened. With the group-writable script it makes
    // the 2 refusals expected for Alarm; the disabled entry is filtered out earlier and logs
    // nothing.
    add_program("programs/alarm one", "", AlarmState::Alarm);
    add_program(writable, "", AlarmState::Alarm);
    add_program(good_script, "x \"y z\"", AlarmState::Alarm);

    struct StateCase {
        AlarmState state;
        std::vector<std::string> started;
        size_t refused;
    };
    const StateCase states[] = {
        { AlarmState::Alarm, { alarm_one, alarm_two, good_script }, 2 },
        { AlarmState::On, { on_one }, 0 },
        { AlarmState::Off, {}, 0 },
    };
    // Every witness's log, also those in sub-folders, so that a round sees only its own starts.
    auto remove_logs = [&] {
        // Collected first and removed afterwards, so that the folder does not change under the
        // iterator walking it.
        std::vector<fs::path> logs;
        for (const auto& entry : fs::recursive_directory_iterator(m_folder))
            if (entry.path().extension() == ".log")
                logs.push_back(entry.path());
        for (const auto& log : logs)
            fs::remove(log);
        fs::remove(machine().install_root() + "/Data/Error.log");
    };
    SettingsStore store;
    for (const auto& c : states) {
        SCOPED_TRACE(int(c.state));
        remove_logs();
        store.SetAlarmState(c.state);

        EXPECT_EQ(start_state_programs(store), c.started);
        for (const auto& target : c.started)
            ASSERT_TRUE(has_lines(target, 1)) << target;
        // Each refusal adds one line with this prefix, so counting the prefix counts the programs
        // that did not start.
        EXPECT_EQ(count_of(error_log(), "User programs: "), c.refused) << error_log();
        EXPECT_FALSE(fs::exists(disabled + ".log"));
        EXPECT_FALSE(fs::exists(writable + ".log"));
    }

    // Alarm once more, from empty logs, for a look at what the programs got.
    store.SetAlarmState(AlarmState::Alarm);
    remove_logs();
    start_state_programs(store);
    ASSERT_TRUE(has_lines(alarm_one, 1));
    ASSERT_TRUE(has_lines(alarm_two, 1));
    ASSERT_TRUE(has_lines(good_script, 1));
    // The token is unset, which leaves "token=" followed directly by the blank before "session".
    // The brackets show that the quoted words arrived as single arguments.
    EXPECT_EQ(log_of(alarm_one), std::string("token= ") + kNoDescriptorsOfOurs + "[first][second arg][with \"quote\"]\n");
    EXPECT_EQ(log_of(alarm_two), std::string("token= ") + kNoDescriptorsOfOurs + "\n");
    // The script prints $*, which joins its arguments with blanks, so "y z" cannot be told from
    // two arguments here; the witness line above covers that.
    EXPECT_EQ(log_of(good_script), "args=x y z\n");
    const std::string errors = error_log();
    EXPECT_NE(errors.find("\"programs/alarm one\" is not started: it needs an absolute path"), std::string::npos) << errors;
    EXPECT_NE(errors.find(writable + " is not started: only a file that root owns"), std::string::npos) << errors;
}

TEST_F(ProgramsTest, ACallerThatIsNotTheSystemAccountStartsNothing)
{
    const std::string program = witness("alarm");
    add_program(program, "", AlarmState::Alarm);
    SettingsStore().SetAlarmState(AlarmState::Alarm);

    // The call made without root still has to report success: the helper exits 3 when a step
    // fails, and 0 is expected.
    auto [dropped_status, dropped_output] = run_helper("program_caller", { "drop", "start", "1" });
    EXPECT_EQ(dropped_status, 0) << dropped_output;
    auto [status, output] = run_helper("program_caller", { "start", "1" });
    EXPECT_EQ(status, 0) << output;
    ASSERT_TRUE(has_lines(program, 1));
    // The second call's line proves that the program can start at all; exactly one line then shows
    // that the first call added none.
    EXPECT_EQ(count_of(log_of(program), "\n"), 1u) << "only the system account's call started it";
}

TEST_F(ProgramsTest, ManyStartsFromOneProcessLeaveNoZombie)
{
    const std::string program = witness("alarm");
    add_program(program, "", AlarmState::Alarm);
    SettingsStore().SetAlarmState(AlarmState::Alarm);

    // One process makes all 40 starts and then counts its own ended but unreaped children, so the
    // count has to come from the same helper run.
    auto [status, output] = run_helper("program_caller", { "start", "40", "zombies" });
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "zombies=0\n");
    EXPECT_TRUE(has_lines(program, 40));
}

TEST_F(ProgramsTest, StartSeesAListReplacedMeanwhileWhole)
{
    const std::vector<std::string> first = { witness("a1"), witness("a2") };
    const std::vector<std::string> second = { witness("b1"), witness("b2"), witness("b3") };
    auto joined = [](const std::vector<std::string>& targets) {
        std::string text;
        for (const auto& target : targets)
            text += (text.empty() ? "" : ",") + target;
        return text;
    };
    SettingsStore store;
    store.SetAlarmState(AlarmState::Alarm);
    ChildProcess writer = ChildProcess::start(helper_path("program_list_writer"), { joined(first), joined(second) });
    // Waits for the first replacement, since a start before it could find a list that is neither
    // of the two.
    ASSERT_EQ(writer.read_line(), "ready");

    size_t started = 0;
    for (int call = 0; call < 30; ++call) {
        const auto targets = start_state_programs(store);
        // A read that mixed both lists or caught one half written would match neither vector.
        EXPECT_TRUE(targets == first || targets == second) << joined(targets);
        started += targets.size();
    }
    writer.kill(SIGKILL);
    writer.wait();
    EXPECT_TRUE(eventually([&] {
        size_t lines = 0;
        for (const auto& target : first)
            lines += count_of(log_of(target), "\n");
        for (const auto& target : second)
            lines += count_of(log_of(target), "\n");
        // Compares for equality, so a program that ran without being reported fails the test just
        // as a reported one that never ran does.
        return lines == started;
    })) << "every program reported as started ran";
}
