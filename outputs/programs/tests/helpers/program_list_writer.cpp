// Replaces the "PROG" list again and again, each time in one registry
// transaction, alternating between two lists of programs for state Alarm:
//   program_list_writer "A1,A2" "B1,B2,B3"
// Prints "ready" after the first replacement; runs until it is killed.
#include "foundation/settings_store.h"
#include "outputs/programs/program_record.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace kov;

namespace {

std::vector<SettingsStore::ListEntry> entries_of(const std::string& targets)
{
    std::vector<SettingsStore::ListEntry> entries;
    std::istringstream in(targets);
    std::string target;
    while (std::getline(in, target, ',')) {
        ProgramEntry entry = default_program_entry();
        entry.Number = int32_t(entries.size());
        set_text_field(entry.Target, target);
        const auto bytes = record_bytes(entry);
        entries.push_back({ { "", kRecordValueName, std::vector<uint8_t>(bytes.begin(), bytes.end()) } });
    }
    return entries;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::vector<SettingsStore::ListEntry> lists[] = { entries_of(argv[1]), entries_of(argv[2]) };
    SettingsStore store;
    for (unsigned long round = 0;; ++round) {
        if (!store.replace_numbered_list(kProgramList, lists[round % 2]))
            return 3;
        if (round == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
