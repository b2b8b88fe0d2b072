// The test module's dialog companion: records that a dialog was shown, and on
// which thread, instead of showing one.
#include "platform/component_module.h"
#include "platform/tests/modules/test_probe.h"

#include <atomic>
#include <unistd.h>

namespace {
std::atomic<int32_t> g_shown { 0 };
std::atomic<int64_t> g_last_thread { 0 };
}

KOV_MODULE_EXPORT void kovtestmod_ui_edit(void* argument)
{
    (void)static_cast<kov::testing::TestDialogArgument*>(argument);
    g_last_thread.store(::gettid());
    g_shown.fetch_add(1);
}

KOV_MODULE_EXPORT void kovtestmod_ui_report(int32_t* shown, int64_t* thread)
{
    *shown = g_shown.load();
    *thread = g_last_thread.load();
}
