// Tries the registry from a test's child process, often as another user.
//   registry_probe machine            every machine and classes operation; exit 0
//                                     when each one was refused as access denied
//   registry_probe user KEY NAME TEXT writes TEXT into the user's hive and reads
//                                     it back; prints "read TEXT" or "error CODE"
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace kov::platform;

namespace {

// Drops a Result's value and keeps its error, so that operations with different value types all
// fit the one Status() signature of Attempt. The error code must survive, since probe_machine
// counts by it.
template<typename T>
Status status_of(const Result<T>& result)
{
    return result.ok() ? Status {} : Status(result.error());
}

// Builds the full list first and then runs it without stopping early, so one run prints an outcome
// for each attempt. The calls are real: where access is granted, the later ones write and delete.
int probe_machine()
{
    struct Attempt {
        const char* what;
        std::function<Status()> call;
    };
    auto& reg = registry();
    uint8_t buffer[64];
    std::vector<Attempt> attempts;
    for (auto hive : { Hive::LocalMachine, Hive::ClassesRoot }) {
        // The lambdas run after this loop has ended, so each holds its own copy of hive; reg and
        // buffer are captured by reference because they last until the function returns.
        std::vector<Attempt> per_hive {
            { "query_key", [&, hive] { return status_of(reg.query_key(hive, "Software")); } },
            { "open_key", [&, hive] { return reg.open_key(hive, ""); } },
            { "query_value", [&, hive] { return status_of(reg.query_value(hive, "Software\\KOVRA", "v", buffer)); } },
            { "get_value", [&, hive] { return status_of(reg.get_value(hive, "Software\\KOVRA", "v")); } },
            { "get_string", [&, hive] { return status_of(reg.get_string(hive, "Software\\KOVRA", "s")); } },
            { "enum_subkey", [&, hive] { return status_of(reg.enum_subkey(hive, "", 0)); } },
            { "enum_value", [&, hive] { return status_of(reg.enum_value(hive, "Software\\KOVRA", 0)); } },
            { "subkeys", [&, hive] { return status_of(reg.subkeys(hive, "Software")); } },
            { "values", [&, hive] { return status_of(reg.values(hive, "Software\\KOVRA")); } },
            { "create_key", [&, hive] { return reg.create_key(hive, "Software\\Probe"); } },
            { "set_dword", [&, hive] { return reg.set_dword(hive, "Software\\KOVRA", "v", 7); } },
            { "delete_value", [&, hive] { return reg.delete_value(hive, "Software\\KOVRA", "v"); } },
            { "delete_key", [&, hive] { return reg.delete_key(hive, "Software\\KOVRA"); } },
            { "transaction", [&, hive] {
                 return reg.transaction(hive, [](RegistryBatch& batch) { return batch.set_dword("Software\\Probe", "v", 1); });
             } },
        };
        attempts.insert(attempts.end(), per_hive.begin(), per_hive.end());
    }
    int refused = 0;
    for (auto& attempt : attempts) {
        auto status = attempt.call();
        const char* outcome = status.ok() ? "ok" : to_string(status.error().code);
        std::printf("%s %s\n", attempt.what, outcome);
        // Another failure, such as a missing key, does not count as a refusal: 14 operations on
        // two hives make 28 attempts, and 27 refusals still give exit 1.
        if (!status.ok() && status.error().code == ErrorCode::AccessDenied)
            ++refused;
    }
    std::fflush(stdout);
    return refused == int(attempts.size()) ? 0 : 1;
}

// Exit 0 says only that both calls succeeded. The text read back is printed, not compared with
// what was written, so judging it is left to whoever reads the output.
int probe_user(const char* key, const char* name, const char* text)
{
    auto& reg = registry();
    auto written = reg.set_string(Hive::CurrentUser, key, name, text, Terminator::Included);
    if (!written) {
        std::printf("error %s: %s\n", to_string(written.error().code), written.error().message.c_str());
        return 1;
    }
    auto read = reg.get_string(Hive::CurrentUser, key, name);
    if (!read) {
        std::printf("error %s: %s\n", to_string(read.error().code), read.error().message.c_str());
        return 1;
    }
    // Printing stops at the first NUL, so a terminator left inside the string would not show here.
    std::printf("read %s\n", read->c_str());
    return 0;
}

} // namespace

// The argument count must match exactly; anything else ends with 2, which keeps a wrong call apart
// from a failed probe's 1.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "machine") == 0)
        return probe_machine();
    if (argc == 5 && std::strcmp(argv[1], "user") == 0)
        return probe_user(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: registry_probe machine | user KEY NAME TEXT\n");
    return 2;
}
