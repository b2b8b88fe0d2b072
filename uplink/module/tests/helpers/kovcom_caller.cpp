// Creates the connection module's two objects through the component runtime
// and makes the calls its arguments name, one after the other, printing what
// the out-parameters hold (7 when the call left them):
//   drop UID GID [GROUP]   go on as that user and group, with GROUP as the
//                          one supplementary group (from root)
//   edit | start | stop | email | sms | hangup | ftpedit | remove
//   update                 DoUpDate(0, 0): prints "update=V"
//   index                  NewIndex(a start time): prints "index=V"
//   askpic                 SendAskPic(0, 1, 0)
//   dynamic                DynamicIP(0): prints "dynamic=V"
// Exits 2 when an object cannot be created, 3 when a step fails.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "tests/support/module_caller.h"

#include <cstdint>

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

namespace {

// A call that leaves an out-parameter: prints "NAME=V" (7 when left alone).
CallerStep printing(const char* name, std::function<HRESULT(int32_t*)> call)
{
    return [name, call](StepArguments&) {
        int32_t value = 7;
        HRESULT result = call(&value);
        std::printf("%s=%d\n", name, value);
        return result;
    };
}

} // namespace

int main(int argc, char** argv)
{
    ApartmentScope apartment(ApartmentKind::SingleThreaded);
    InterfacePtr<ICONNECT> connect;
    InterfacePtr<IFTP> ftp;
    if (!create_module_object(CLSID_CONNECT, connect) || !create_module_object(CLSID_FTP, ftp))
        return 2;
    return run_steps(argc, argv,
        {
            { "drop",
                [](StepArguments& arguments) {
                    const auto uid = static_cast<uid_t>(arguments.next_number());
                    const auto gid = static_cast<gid_t>(arguments.next_number());
                    std::vector<gid_t> groups;
                    if (arguments.number_follows())
                        groups.push_back(static_cast<gid_t>(arguments.next_number()));
                    return drop_identity(uid, gid, groups) ? S_OK : E_FAIL;
                } },
            { "edit", [&](StepArguments&) { return connect->Edit(); } },
            { "start", [&](StepArguments&) { return connect->StartAlarm(); } },
            { "stop", [&](StepArguments&) { return connect->StopAlarm(); } },
            { "email", [&](StepArguments&) { return connect->TestEmailAddress(); } },
            { "sms", [&](StepArguments&) { return connect->TestSMSNumber(); } },
            { "hangup", [&](StepArguments&) { return connect->HangUp(); } },
            { "update", printing("update", [&](int32_t* value) { return connect->DoUpDate(0, 0, value); }) },
            { "index", printing("index",
                           [&](int32_t* value) {
                               const uint8_t start[16] = { 0xea, 0x07, 12, 0, 5, 0, 4, 0 };
                               return connect->NewIndex(start, value);
                           }) },
            { "askpic", [&](StepArguments&) { return connect->SendAskPic(0, 1, 0); } },
            { "dynamic", printing("dynamic", [&](int32_t* value) { return connect->DynamicIP(0, value); }) },
            { "ftpedit", [&](StepArguments&) { return ftp->Edit(); } },
            { "remove", [&](StepArguments&) { return ftp->RemoveFTPDir(); } },
        });
}
