// Replaces or reads the numbered list "CHURN" over and over. Every entry's
// "Binary1" is three int32: the generation, the list's length and the entry's
// number, so that a reader tells a whole list from a partial or mixed one.
//   list_churn write ROUNDS      lists of 1 to 5 entries, generation 1, 2, ...; "ready" first
//   list_churn read ROUNDS       exit status 0 when every read saw a whole, non-empty list
#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct ChurnEntry {
    int32_t generation;
    int32_t length;
    int32_t number;
    int32_t filler;
};

std::vector<uint8_t> bytes_of(const ChurnEntry& entry)
{
    auto bytes = reinterpret_cast<const uint8_t*>(&entry);
    return { bytes, bytes + sizeof entry };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int rounds = std::atoi(argv[2]);
    kov::SettingsStore store;
    if (std::strcmp(argv[1], "write") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (int round = 0; rounds == 0 || round < rounds; ++round) {
            int32_t length = 1 + round % 5;
            std::vector<kov::SettingsStore::ListEntry> entries;
            for (int32_t number = 0; number < length; ++number)
                entries.push_back({ { "", kov::kRecordValueName, bytes_of({ round + 1, length, number, 0 }) } });
            if (!store.replace_numbered_list("CHURN", entries))
                return 5;
        }
        return 0;
    }
    if (std::strcmp(argv[1], "read") == 0) {
        for (int round = 0; round < rounds; ++round) {
            auto entries = kov::read_numbered_records(store, "CHURN", ChurnEntry { -1, -1, -1, 0 });
            if (entries.empty()) {
                std::printf("empty list in round %d\n", round);
                return 5;
            }
            for (size_t i = 0; i < entries.size(); ++i) {
                const auto& entry = entries[i];
                if (entry.generation != entries[0].generation || entry.length != int32_t(entries.size())
                    || entry.number != int32_t(i)) {
                    std::printf("torn list in round %d: entry %zu of %zu is %d/%d/%d\n", round, i, entries.size(),
                        entry.generation, entry.length, entry.number);
                    return 5;
                }
            }
        }
        return 0;
    }
    return 2;
}
