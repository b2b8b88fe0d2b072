// The module class table holds together, and the interfaces' proxies hand
// every argument and result across apartments.
#include "foundation/module_interfaces.h"
#include "platform/tests/component_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace kov {
namespace {

// One set takes class, library and interface identifiers together, so a class id equal to some
// library's id fails just as two equal class ids do: insert reports false in its second member for
// a value already there.
TEST(ModuleClassTable, IdentifiersAreDistinctAndEveryModuleHasItsTypeLibrary)
{
    std::set<platform::Guid> identifiers;
    for (const auto& entry : kModuleClasses)
        EXPECT_TRUE(identifiers.insert(entry.registration.clsid).second) << entry.name;
    for (const auto& entry : kModuleTypeLibraries)
        EXPECT_TRUE(identifiers.insert(entry.library.libid).second) << entry.library.name;
    for (const auto& iid : { IID_ICAMNEW, IID_ILOOP, IID_ISOUND, IID_IKOVPROGSTART, IID_ICONNECT, IID_IFTP,
             IID_ISmtpClient, IID_IUSER, IID_INTUSER, IID_IHttpServer, IID_ISMS, IID_IEMAIL, IID_IATIME, IID_IINFO,
             IID_IWatchDog, IID_ISmtpCancel })
        EXPECT_TRUE(identifiers.insert(iid).second) << platform::format_guid(iid);
    // The sum is 15 classes, 14 type libraries and 16 interfaces, 45 in all. A duplicate or a
    // dropped table entry makes the set smaller, and an entry added to a table has to be counted
    // here too.
    EXPECT_EQ(identifiers.size(), 15u + 14u + 16u);

    for (const auto& entry : kModuleClasses) {
        // Each match adds one, so 0 means a module without a library and 2 an ambiguous one. With
        // 15 classes on 14 libraries, at least two classes share a module.
        size_t libraries = 0;
        for (const auto& library : kModuleTypeLibraries)
            libraries += library.module == entry.module;
        EXPECT_EQ(libraries, 1u) << entry.module;
    }
}

TEST(ModuleClassTable, RegistrationNamesFollowModuleAndClass)
{
    for (const auto& entry : kModuleClasses) {
        std::string module(entry.module);
        // Only the first letter is raised: a module ab with a class Cd must register as Ab.Cd.1.
        // The cast to unsigned char keeps toupper in its valid range, since a plain char may be
        // negative.
        module[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(module[0])));
        const std::string name(entry.name);
        EXPECT_EQ(entry.registration.prog_id, module + "." + name + ".1");
        EXPECT_EQ(entry.registration.description, name + " Class");
    }
    for (const auto& entry : kModuleTypeLibraries) {
        std::string upper(entry.module);
        // Here the whole module name is raised, so ab gives ABLib.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(entry.library.name, upper + "Lib");
    }
    // These lookups run at compile time, so a wrong entry stops the build instead of failing a
    // test run.
    static_assert(type_library_of(platform::kConnectionModule).libid == LIBID_KOVCOMLib);
    static_assert(class_registration(CLSID_FTP).threading_model == platform::ThreadingModel::Apartment);
    // A caller on another thread reaches the mail client itself, to cancel a blocked send.
    static_assert(class_registration(CLSID_SmtpClient).threading_model == platform::ThreadingModel::Both);
}

// Every interface can be asked for by type: each has its proxy.
template<typename... Interfaces>
void instantiate_typed_creation()
{
    (static_cast<void>(&platform::ComponentRuntime::create_instance<Interfaces>), ...);
}

TEST(ModuleInterfaceProxy, EveryInterfaceCanBeAskedForByType)
{
    // Taking the address of create_instance for a type instantiates it, so a missing proxy shows
    // as a build error. Nothing is created at run time.
    instantiate_typed_creation<ICAMNEW, ILOOP, ISOUND, IKOVPROGSTART, ICONNECT, IFTP, ISmtpClient, IUSER, INTUSER,
        IHttpServer, ISMS, IEMAIL, IATIME, IINFO, IWatchDog, ISmtpCancel>();
}

// A connection object that records what reached it and on which thread.
class RecordingConnection final : public ICONNECT {
public:
    // Since the object refuses every interface, a query that succeeds through the proxy was
    // answered by the proxy itself.
    HRESULT query_interface(const platform::Guid&, void**) override { return E_NOINTERFACE; }
    uint32_t add_ref() override { return ++m_references; }
    // Counts without deleting: the object lives on the test's stack and its count is read after
    // the proxy has let go.
    uint32_t release() override { return --m_references; }

    HRESULT Edit() override { return note("Edit"); }
    HRESULT StartAlarm() override { return note("StartAlarm"); }
    HRESULT StopAlarm() override { return note("StopAlarm"); }
    HRESULT TestEmailAddress() override { return note("TestEmailAddress"); }
    HRESULT TestSMSNumber() override { return note("TestSMSNumber"); }
    HRESULT HangUp() override { return note("HangUp"); }
    // The factor of ten exposes swapped arguments: 1 and 0 give 10, the other way round 1.
    HRESULT DoUpDate(int32_t bshowmsg, int32_t bforceddial, int32_t* bretresult) override
    {
        *bretresult = bshowmsg * 10 + bforceddial;
        return note("DoUpDate");
    }
    // Reads both ends of a 16-byte block, so a copy that stops short changes the sum.
    HRESULT NewIndex(const uint8_t* startTijd, int32_t* bretresult) override
    {
        *bretresult = startTijd[0] + startTijd[15];
        return note("NewIndex");
    }
    HRESULT SendAskPic(int32_t bshowmsg, uint32_t DBIndex, uint32_t DBTransIndex) override
    {
        m_last_arguments = std::to_string(bshowmsg) + "," + std::to_string(DBIndex) + "," + std::to_string(DBTransIndex);
        return note("SendAskPic");
    }
    HRESULT DynamicIP(int32_t bshowmsg, int32_t* bresult) override
    {
        *bresult = bshowmsg + 1;
        return note("DynamicIP");
    }

    std::vector<std::string> calls;
    // Needs no lock: the test reads the records only after its proxy calls have returned.
    std::set<int64_t> threads;
    std::string m_last_arguments;
    uint32_t m_references { 1 };

private:
    HRESULT note(const char* method)
    {
        calls.emplace_back(method);
        threads.insert(testing::this_thread_id());
        return S_OK;
    }
};

TEST(ModuleInterfaceProxy, CarriesEveryArgumentAndResultToTheObjectsApartment)
{
    testing::ApartmentThread home;
    RecordingConnection object;
    object.add_ref(); // the proxy's reference
    // The null pointer only selects the overload by its type. The proxy takes over the reference
    // added above, so the count stays at 2 until its last release.
    auto* proxy = static_cast<ICONNECT*>(make_interface_proxy(static_cast<ICONNECT*>(nullptr), &object, home.apartment()));
    ASSERT_NE(proxy, nullptr);

    int32_t result = 0;
    EXPECT_EQ(proxy->Edit(), S_OK);
    EXPECT_EQ(proxy->DoUpDate(1, 0, &result), S_OK);
    EXPECT_EQ(result, 10);
    uint8_t start[16] = { 3 };
    start[15] = 4;
    EXPECT_EQ(proxy->NewIndex(start, &result), S_OK);
    EXPECT_EQ(result, 7);
    // 4000000000 is beyond a signed 32-bit integer and would arrive as -294967296 if carried as
    // one.
    EXPECT_EQ(proxy->SendAskPic(1, 4000000000u, 9), S_OK);
    EXPECT_EQ(object.m_last_arguments, "1,4000000000,9");
    EXPECT_EQ(proxy->DynamicIP(4, &result), S_OK);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(proxy->HangUp(), S_OK);

    EXPECT_EQ(object.calls, (std::vector<std::string> { "Edit", "DoUpDate", "NewIndex", "SendAskPic", "DynamicIP", "HangUp" }));
    EXPECT_EQ(object.threads, (std::set<int64_t> { home.thread_id() }));

    void* same = nullptr;
    // A successful query adds a reference to the proxy, which the release below gives back;
    // otherwise the proxy's final release would not be its last.
    EXPECT_EQ(proxy->query_interface(IID_ICONNECT, &same), S_OK);
    EXPECT_EQ(same, proxy);
    static_cast<ICONNECT*>(same)->release();
    EXPECT_EQ(proxy->query_interface(IID_IFTP, &same), E_NOINTERFACE);

    proxy->release();
    EXPECT_EQ(object.m_references, 1u) << "the proxy's last release reached the object";
}

} // namespace
} // namespace kov
