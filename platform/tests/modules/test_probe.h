// The test module's interface and classes: probes that tell on which thread
// their calls run, whether calls into one object overlap, whether the module
// was loaded afresh, and that keep a worker running between two calls.
#pragma once

#include "platform/component.h"

#include <cstdint>

namespace kov::testing {

using platform::HRESULT;

inline constexpr char kTestModule[] = "kovtestmod";
inline constexpr char kBrokenModule[] = "kovbrokenmod";
inline constexpr char kTestDialog[] = "kovtestmod_ui_edit";
inline constexpr char kTestDialogReport[] = "kovtestmod_ui_report";

inline constexpr platform::Guid IID_ITestProbe = platform::guid("{86BB582E-FC5D-46A9-BEE5-0251A2BF640B}");
inline constexpr platform::Guid CLSID_TestApartment = platform::guid("{E9B56E63-1CA0-496A-A95F-0BA8A3124278}");
inline constexpr platform::Guid CLSID_TestBoth = platform::guid("{05C85C27-2624-48FE-BB06-16092A95C37A}");
inline constexpr platform::Guid CLSID_TestMain = platform::guid("{434D1D93-EDDB-4A62-B7FC-E074812D66A1}");
inline constexpr platform::Guid CLSID_TestBroken = platform::guid("{026FB874-D6E9-4A6B-B2E2-DE5A95FE7AB3}");
inline constexpr platform::Guid LIBID_KOVTESTMODLib = platform::guid("{23447399-8A49-47AA-9F9F-D11E25AFEDD0}");
// Registered by hand for the library that lacks its entry points.
inline constexpr platform::Guid CLSID_TestMissingEntry = platform::guid("{334C5324-F5B5-4577-9633-26CA0BD1BCE4}");

inline constexpr platform::TypeLibraryRegistration kTestTypeLibrary { LIBID_KOVTESTMODLib, "KOVTESTMODLib" };
inline constexpr platform::ClassRegistration kTestClasses[] = {
    { CLSID_TestApartment, "Kovtestmod.TestApartment.1", "TestApartment Class", platform::ThreadingModel::Apartment },
    { CLSID_TestBoth, "Kovtestmod.TestBoth.1", "TestBoth Class", platform::ThreadingModel::Both },
    { CLSID_TestMain, "Kovtestmod.TestMain.1", "TestMain Class", platform::ThreadingModel::None },
    { CLSID_TestBroken, "Kovtestmod.TestBroken.1", "TestBroken Class", platform::ThreadingModel::Apartment },
};

// What the module's Edit hands its dialog.
struct TestDialogArgument {
    int64_t caller_thread;
};

// The companion's record: how many dialogs it showed, and on which thread the last ran.
using TestDialogReport = void (*)(int32_t* shown, int64_t* thread);

class ITestProbe : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_ITestProbe;

    // The calling thread's id; counts the calls that overlap another call into this object.
    virtual HRESULT Record(int64_t* thread) = 0;
    virtual HRESULT Overlaps(int32_t* count) = 0;
    // Record calls into any object of the module since it was loaded.
    virtual HRESULT CallsSinceLoad(int32_t* count) = 0;
    // A module-wide worker that runs from StartWorker to StopWorker.
    virtual HRESULT StartWorker() = 0;
    virtual HRESULT StopWorker() = 0;
    // Creates another probe inside this call and records through it: of the
    // apartment-threaded class, or with `main_class` of the class without a model.
    virtual HRESULT RecordThroughPeer(int32_t main_class, int64_t* thread) = 0;
    virtual HRESULT Edit() = 0;

protected:
    ~ITestProbe() = default;
};

KOV_INTERFACE_PROXY(ITestProbe,
    KOV_PROXY_METHOD(Record, (int64_t* thread), (thread))
    KOV_PROXY_METHOD(Overlaps, (int32_t* count), (count))
    KOV_PROXY_METHOD(CallsSinceLoad, (int32_t* count), (count))
    KOV_PROXY_METHOD(StartWorker, (), ())
    KOV_PROXY_METHOD(StopWorker, (), ())
    KOV_PROXY_METHOD(RecordThroughPeer, (int32_t main_class, int64_t* thread), (main_class, thread))
    KOV_PROXY_METHOD(Edit, (), ()))

} // namespace kov::testing
