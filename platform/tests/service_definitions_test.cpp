// Service definitions in the machine's registry, where both back-ends and the
// supervisor read them.
#include "platform/registry.h"
#include "platform/service_definitions.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

using namespace kov::platform;

namespace {

// Each test records a definition built from engine(), then looks at it through the raw registry
// values or through the read, list and erase functions.
class ServiceDefinitionsTest : public kov::testing::MachineTest {
protected:
    // A definition that record_service accepts as it stands, so a test that changes one field
    // knows that field is the cause of a different outcome.
    static ServiceConfig engine()
    {
        ServiceConfig config;
        config.name = "kovengnt";
        config.display_name = "kovengnt";
        config.binary_path = "/opt/kovra/BIN/kovengnt";
        config.type = ServiceType::InteractiveOwnProcess;
        config.start_type = ServiceStartType::Automatic;
        config.dependencies = { kAlwaysRunningService };
        return config;
    }
};

// The key ends in the service's name; raw values are read here to check the stored form itself,
// which a write followed by read_service could not show.
const std::string kKey = "SYSTEM\\CurrentControlSet\\Services\\kovengnt";

} // namespace

TEST_F(ServiceDefinitionsTest, AServiceIsKeptInTheValuesWindowsKeeps)
{
    ASSERT_TRUE(record_service(engine()).ok());

    auto& reg = registry();
    // 0x110 is 0x100 for an interactive service plus 0x10 for one with its own process. The
    // fallback of 0 turns a missing value into a plain mismatch.
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, kKey, "Type").value_or(0), 0x110u);
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, kKey, "Start").value_or(0), 2u);
    // engine() sets no error control and no account, so this 1 and the LocalSystem below are
    // filled in when the service is recorded.
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, kKey, "ErrorControl").value_or(0), 1u);
    auto image = reg.get_value(Hive::LocalMachine, kKey, "ImagePath");
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->type, kRegExpandString);
    EXPECT_EQ(reg.get_string(Hive::LocalMachine, kKey, "ImagePath").value_or(""), "/opt/kovra/BIN/kovengnt");
    EXPECT_EQ(reg.get_string(Hive::LocalMachine, kKey, "ObjectName").value_or(""), "LocalSystem");
    auto dependencies = reg.get_value(Hive::LocalMachine, kKey, "DependOnService");
    ASSERT_TRUE(dependencies.ok());
    EXPECT_EQ(dependencies->type, kRegMultiString);
    // Each string ends in a zero byte and the list in one more, so a single dependency ends in
    // two.
    EXPECT_EQ(dependencies->data, (std::vector<uint8_t> { 'R', 'P', 'C', 'S', 'S', 0, 0 }));

    // The failure actions as Windows lays them out: reset period, reboot
    // message, command, count, where the actions are, then each action.
    ASSERT_TRUE(update_service("kovengnt", [](ServiceConfig& config) {
        config.failure_actions = FailureActions { Millis(60000), std::nullopt };
    }).ok());
    auto actions = reg.get_value(Hive::LocalMachine, kKey, "FailureActions");
    ASSERT_TRUE(actions.ok());
    EXPECT_EQ(actions->type, kRegBinary);
    // These are little-endian 32-bit words. No reset period becomes 0xffffffff, the one action
    // starts at byte 20, just behind the five header words, its type 1 means restart, and its
    // delay 0xea60 is 60000 ms.
    EXPECT_EQ(actions->data, (std::vector<uint8_t> { 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 20, 0,
                                 0, 0, 1, 0, 0, 0, 0x60, 0xea, 0, 0 }));
}

TEST_F(ServiceDefinitionsTest, ADefinitionReadsBackAsWrittenUnderAnySpellingOfItsName)
{
    auto config = engine();
    // The argument with a space must come back as one argument, not as two.
    config.arguments = { "-x", "two words" };
    config.description = "KOVRA alarm engine";
    config.failure_actions = FailureActions { Millis(1500), std::chrono::seconds(86400) };
    ASSERT_TRUE(record_service(config).ok());

    auto read = read_service("KOVENGNT");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, config);
    auto again = config;
    again.name = "KovEngNT";
    // Names are compared without regard to case, so another spelling is a duplicate and does not
    // overwrite the first definition.
    EXPECT_EQ(record_service(again).error().code, ErrorCode::AlreadyExists);

    auto all = recorded_services();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    // The list gives the spelling the service was recorded with, not the one used to look it up.
    EXPECT_EQ((*all)[0].name, "kovengnt");

    ASSERT_TRUE(erase_service("kovENGNT").ok());
    EXPECT_EQ(read_service("kovengnt").error().code, ErrorCode::NotFound);
    EXPECT_EQ(erase_service("kovengnt").error().code, ErrorCode::NotFound);
}

TEST_F(ServiceDefinitionsTest, OtherKeysUnderServicesAreNoServices)
{
    // The event log's sources live under the same key.
    ASSERT_TRUE(registry()
                    .set_dword(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kovengnt",
                        "TypesSupported", 7)
                    .ok());
    ASSERT_TRUE(record_service(engine()).ok());
    auto all = recorded_services();
    ASSERT_TRUE(all.ok());
    // EventLog has a subkey but none of a service's own values, so only kovengnt is counted.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(read_service("EventLog").error().code, ErrorCode::NotFound);
}

TEST_F(ServiceDefinitionsTest, ADefinitionTheManagerCannotRunIsRefused)
{
    struct Case {
        const char* why;
        void (*change)(ServiceConfig&);
    };
    // Each row spoils a valid definition in a single way. The names "rpcss" and "KOVENGNT" also
    // show that the checks for the reserved name and for self-dependency ignore case.
    const Case cases[] = {
        { "empty name", [](ServiceConfig& c) { c.name = ""; } },
        { "name with a slash", [](ServiceConfig& c) { c.name = "../etc"; } },
        { "name with a space", [](ServiceConfig& c) { c.name = "kov engnt"; } },
        { "the always running service", [](ServiceConfig& c) { c.name = "rpcss"; } },
        { "relative program", [](ServiceConfig& c) { c.binary_path = "kovengnt"; } },
        { "line break in the description", [](ServiceConfig& c) { c.description = "a\nExecStart=/bin/sh"; } },
        { "line break in an argument", [](ServiceConfig& c) { c.arguments = { "a\nb" }; } },
        { "another account", [](ServiceConfig& c) { c.account = "NT AUTHORITY\\LocalService"; } },
        { "depending on itself", [](ServiceConfig& c) { c.dependencies = { "KOVENGNT" }; } },
        { "a bad dependency", [](ServiceConfig& c) { c.dependencies = { "a/b" }; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto config = engine();
        c.change(config);
        auto recorded = record_service(config);
        ASSERT_FALSE(recorded.ok());
        EXPECT_EQ(recorded.error().code, ErrorCode::InvalidArgument);
    }
    auto all = recorded_services();
    ASSERT_TRUE(all.ok());
    // A refused definition must leave nothing behind, not even a partly written key.
    EXPECT_TRUE(all->empty());
}

TEST(ServiceDefinitionValues, DamagedValuesReadAsNothing)
{
    EXPECT_EQ(decode_failure_actions({}), std::nullopt);
    // 19 bytes is one short of the 20-byte header.
    EXPECT_EQ(decode_failure_actions(std::vector<uint8_t>(19, 0)), std::nullopt);
    // A count larger than the value holds reads only what is there.
    std::vector<uint8_t> claims_many { 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 20, 0, 0, 0 };
    // The count claims 255 actions from byte 20 on, but the value ends at byte 20, so there is no
    // action to read and no result.
    EXPECT_EQ(decode_failure_actions(claims_many), std::nullopt);
    // The last string counts even without its closing zero, while a lone zero is the end of an
    // empty list and not an empty string.
    EXPECT_EQ(decode_multi_string({ 'a', 0, 'b', 'c' }), (std::vector<std::string> { "a", "bc" }));
    EXPECT_EQ(decode_multi_string({ 0 }), std::vector<std::string> {});
}
