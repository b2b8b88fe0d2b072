// Raises both shared counters of the global state COUNT times, each raise
// within its own hold of the global mutex, as the engine and its modules do.
//   state_counter COUNT
#include "foundation/settings_store.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int count = std::atoi(argv[1]);
    kov::SettingsStore store;
    for (int i = 0; i < count; ++i) {
        store.IncrementAlarmBusyCount();
        store.IncrementDialUpUserCount();
    }
    return 0;
}
