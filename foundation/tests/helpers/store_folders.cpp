// Prints the installation's folders as a settings store finds them:
// "bin <folder>" and "root <folder>".
#include "foundation/settings_store.h"

#include <cstdio>

int main()
{
    kov::SettingsStore store;
    std::printf("bin %s\nroot %s\n", store.BinFolder().c_str(), store.RootFolder().c_str());
    return 0;
}
