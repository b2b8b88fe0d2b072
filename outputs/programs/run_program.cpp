/*
 * Turns stored program entries into running processes. start_state_programs() reads the alarm
 * state and the list once, filters the list through programs_for_state() and hands what remains to
 * RunProgram(), which opens and checks the file, splits the options and launches from the checked
 * descriptor. A refusal travels back as an error value whose text names the program, and one
 * failing entry does not keep later ones from starting. Nothing is remembered between calls.
 */
#include "outputs/programs/run_program.h"

#include "platform/process_launch.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace kov {

std::vector<std::string> split_command_line(std::string_view options)
{
    std::vector<std::string> arguments;
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    size_t i = 0;
    while (i < options.size()) {
        const char c = options[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_argument)
                arguments.push_back(std::move(current));
            current.clear();
            in_argument = false;
            ++i;
            continue;
        }
        // Set before quotes are looked at, so a bare pair of quotes counts: "" yields one empty
        // argument, while blanks alone yield none.
        in_argument = true;
        if (c == '\\') {
            size_t backslashes = 0;
            while (i < options.size() && options[i] == '\\') {
                ++backslashes;
                ++i;
            }
            // Three backslashes and a quote append 3 / 2 = 1 backslash and, 3 being odd, a literal
            // quote consumed here. With two, one backslash is appended and i stays on the quote,
            // so the next pass takes it as a grouping quote.
            if (i < options.size() && options[i] == '"') {
                current.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(backslashes, '\\');
            }
            continue;
        }
        if (c == '"') {
            // Quoting stays on after a doubled quote: in "say ""hi""" the last three quotes give a
            // literal quote and then the closing one.
            if (quoted && i + 1 < options.size() && options[i + 1] == '"') {
                current += '"';
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        current += c;
        ++i;
    }
    if (in_argument)
        arguments.push_back(std::move(current));
    return arguments;
}

namespace {

platform::Error not_started(const std::string& program, platform::ErrorCode code, const std::string& why)
{
    return platform::make_error(code, "the program " + program + " is not started: " + why);
}

// Opens the target and checks the file opened.
platform::Result<platform::UniqueFd> open_program_file(const std::string& program)
{
    if (program.empty() || program[0] != '/')
        return platform::make_error(platform::ErrorCode::InvalidArgument,
            "the program \"" + program + "\" is not started: it needs an absolute path");
    // The open comes before the type check can refuse anything, so O_NONBLOCK keeps a FIFO from
    // blocking it until a writer appears, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    platform::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        auto error = platform::Error::from_errno("open");
        return not_started(program, error.code, error.message);
    }
    struct stat info {};
    // Asks the descriptor, not the path, so a symbolic link is judged by the file it leads to, and
    // replacing the path afterwards does not change which file was checked.
    if (::fstat(fd.get(), &info) != 0)
        return not_started(program, platform::ErrorCode::Io, "stat failed");
    if (!S_ISREG(info.st_mode))
        return not_started(program, platform::ErrorCode::AccessDenied, "it is not a file");
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return not_started(program, platform::ErrorCode::AccessDenied,
            "only a file that root owns and that neither its group nor others may write is run");
    return fd;
}

} // namespace

platform::Status check_program_file(const std::string& target)
{
    auto fd = open_program_file(target);
    if (!fd.ok())
        return fd.error();
    return {};
}

platform::Result<pid_t> RunProgram(std::string_view target, std::string_view options)
{
    const std::string program(target);
    auto opened = open_program_file(program);
    if (!opened.ok())
        return opened.error();
    platform::UniqueFd fd = std::move(*opened);

    // Nothing of ours goes with it: its output goes nowhere, as a hidden
    // program's would.
    platform::UniqueFd null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_output.valid())
        return platform::Error::from_errno("the program " + program + " is not started: open /dev/null");
    platform::ProcessStart start;
    start.program = program;
    start.arguments = split_command_line(options);
    // start holds only the descriptor's number; null_output goes on owning it and has to live
    // until start_detached() returns.
    start.standard_output = null_output.get();
    start.standard_error = null_output.get();
    auto pid = platform::start_detached(fd.get(), start);
    if (!pid.ok())
        return platform::make_error(pid.error().code, "the program " + program + " is not started: " + pid.error().message);
    return pid;
}

std::vector<ProgramEntry> programs_for_state(const std::vector<ProgramEntry>& entries, AlarmState state)
{
    std::vector<ProgramEntry> chosen;
    for (const auto& entry : entries) {
        if (entry.Enabled && entry.State == int32_t(state))
            chosen.push_back(entry);
    }
    return chosen;
}

std::vector<std::string> start_state_programs(SettingsStore& store)
{
    const AlarmState state = store.GetAlarmState();
    std::vector<std::string> started_targets;
    for (const auto& entry : programs_for_state(read_program_list(store), state)) {
        const std::string target = text_field(entry.Target);
        auto started = RunProgram(target, text_field(entry.Options));
        if (started.ok())
            started_targets.push_back(target);
        else
            store.LogError("User programs: " + started.error().message);
    }
    return started_targets;
}

} // namespace kov
