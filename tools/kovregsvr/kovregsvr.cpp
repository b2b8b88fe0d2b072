// The registration program: loads each module named on the command line and
// has it register its classes (or, with -u, unregister them), as the install
// step and the test machines do. Usage: kovregsvr [-u] <module.so>...
// Exit status 0 when every module succeeded, 1 when one failed, 2 on a usage
// error; each failure is explained on standard error.
#include "platform/registry.h"
#include "platform/component.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kov::platform::HRESULT;

enum class Action { Register, Unregister };

int usage()
{
    std::fprintf(stderr, "usage: kovregsvr [-u] <module.so>...\n");
    return 2;
}

bool process(const std::string& given, Action action)
{
    std::error_code error;
    std::string path = std::filesystem::absolute(given, error).lexically_normal().string();
    if (error) {
        std::fprintf(stderr, "kovregsvr: %s: %s\n", given.c_str(), error.message().c_str());
        return false;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* detail = ::dlerror();
        std::fprintf(stderr, "kovregsvr: cannot load %s: %s\n", path.c_str(), detail ? detail : "unknown error");
        return false;
    }
    const char* entry_name = action == Action::Register ? kov::platform::kRegisterServerEntry
                                                        : kov::platform::kUnregisterServerEntry;
    auto entry = reinterpret_cast<kov::platform::RegisterServerEntry>(::dlsym(handle, entry_name));
    bool ok = false;
    if (!entry) {
        std::fprintf(stderr, "kovregsvr: %s is not a module: it has no entry point %s\n", path.c_str(), entry_name);
    } else if (HRESULT result = entry(); kov::platform::failed(result)) {
        std::fprintf(stderr, "kovregsvr: %s of %s failed: %s\n",
            action == Action::Register ? "registration" : "unregistration", path.c_str(),
            kov::platform::describe_hresult(result).c_str());
    } else {
        std::printf("kovregsvr: %s %s\n", action == Action::Register ? "registered" : "unregistered", path.c_str());
        ok = true;
    }
    ::dlclose(handle);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    Action action = Action::Register;
    std::vector<std::string> modules;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0 && i == 1)
            action = Action::Unregister;
        else if (argv[i][0] == '-')
            return usage();
        else
            modules.emplace_back(argv[i]);
    }
    if (modules.empty())
        return usage();

    bool all_ok = true;
    for (const auto& module : modules)
        all_ok = process(module, action) && all_ok;
    std::fflush(stdout);
    kov::platform::close_registry(); // a clean stop
    return all_ok ? 0 : 1;
}
