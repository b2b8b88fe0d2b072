// Keeps the machine's registry database whole. The first process to open it
// while nobody else has it open (after a boot, a clean stop or a crash) looks
// at it before anyone uses it: after a boot or an unclean stop (a write-ahead
// log left with frames) it checks the log against its index and runs SQLite's
// quick check. A damaged database is put aside and replaced by the last good
// copy, which the layer itself keeps (registry.db.good, root-only, one
// generation, written with SQLite's online backup after each start that found
// the database good). Damage and a restore are reported on standard error, in
// the event log and, through the report sink, in Error.log.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

#include <functional>
#include <string>
#include <string_view>

namespace kov::platform {

// Holds this process's share of the machine hive (a shared flock on
// state/registry.lock) once the hive has been looked at. An invalid one when
// this process may not take part (it may not open the database either).
// Damage that cannot be repaired gives an error, and the database stays as it
// was found. Closing the descriptor ends the share.
Result<UniqueFd> enter_machine_hive(const std::string& database_path);

// The file names the guard keeps beside a database, for tools and tests.
std::string good_copy_path(const std::string& database_path);
std::string damaged_copy_path(const std::string& database_path);

// Where a report goes besides standard error and the event log (Error.log
// for programs built on the foundation). Called on the reporting thread.
using RegistryReportSink = std::function<void(std::string_view line)>;
void set_registry_report_sink(RegistryReportSink);

} // namespace kov::platform
