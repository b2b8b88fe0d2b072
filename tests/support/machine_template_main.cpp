// Makes the build's machine template before the tests run (ctest's set-up
// step) or removes it after them (its clean-up step).
// Usage: kovra_machine_template make|remove
#include "tests/support/machine_template.h"

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv)
{
    const std::string_view action = argc == 2 ? argv[1] : "";
    try {
        if (action == "make") {
            std::printf("%s\n", kov::testing::MachineTemplate::get().root().c_str());
            return 0;
        }
        if (action == "remove") {
            kov::testing::MachineTemplate::remove_all();
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kovra_machine_template: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: kovra_machine_template make|remove\n");
    return 2;
}
