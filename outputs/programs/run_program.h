// Starting the user's programs. A program runs hidden and detached: a
// session of its own, standard input and output on /dev/null, nothing of the
// starter's inherited, reaped by the system, in the starter's account and
// environment. The engine runs as root, so only a file that root owns and that
// neither its group nor others may write is started, and the file checked is
// the file run (started from its open descriptor). No shell and no search:
// the target must be an absolute path.
#pragma once

#include "foundation/settings_store.h"
#include "outputs/programs/program_record.h"
#include "platform/result.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kov {

// Splits command-line options into arguments by the Windows rules: blanks
// and tabs separate, double quotes group, 2n backslashes before a quote give
// n and the quote groups, 2n + 1 give n and a literal quote, other
// backslashes stand as they are; "" inside quotes is a literal quote.
std::vector<std::string> split_command_line(std::string_view options);

// Whether `target` may become a program the engine runs as root: an absolute
// path to a regular file that root owns and that neither its group nor
// others may write. The error says why not.
platform::Status check_program_file(const std::string& target);

// Starts `target` with the options as its arguments; its pid, or why it did
// not start.
platform::Result<pid_t> RunProgram(std::string_view target, std::string_view options);

// The entries whose program is started in `state`: enabled, for that state.
std::vector<ProgramEntry> programs_for_state(const std::vector<ProgramEntry>&, AlarmState state);

// Starts the enabled programs of the current alarm state, in list order; a
// program that does not start is one line in the error log. The targets of
// the programs started.
std::vector<std::string> start_state_programs(SettingsStore&);

} // namespace kov
