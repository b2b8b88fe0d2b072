// Starts a settings store, says "ready", waits for the start event, then
// writes and reads back one sealed record and prints the installation key it
// used: "key <hex>". Exit status 0 when the record came back whole.
//   key_set_race VALUE-NAME START-EVENT
#include "foundation/settings_store.h"
#include "platform/named_event.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string name = argv[1];
    kov::SettingsStore store;
    auto start = kov::platform::NamedEvent::open(argv[2], kov::platform::OpenMode::OpenExisting);
    if (!start)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!start->wait(kov::platform::Millis(30000)).value_or(false))
        return 4;

    std::vector<uint8_t> record(280);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = uint8_t(name[i % name.size()] + i);
    store.WriteValue("Race", name, record, kov::KeySetMode::Installation);
    std::vector<uint8_t> buffer(record.size());
    if (store.ReadValue("Race", name, buffer, kov::KeySetMode::Installation) != record.size() || buffer != record)
        return 5;

    std::string key;
    char digits[3];
    const auto loaded = store.LoadKeySet(kov::KeySetMode::Installation);
    for (uint8_t byte : loaded.material().key) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        key += digits;
    }
    std::printf("key %s\n", key.c_str());
    return 0;
}
