/*
 * Tests SettingsStore against a test machine's registry: sealed records, raw binary values,
 * strings, enumeration, deletion, operating system answers and a store that cannot make its
 * mutexes. Tests of stored values write through the store and then look at the raw registry bytes
 * or at what a read gives back, so the stored form and the interface are checked apart. Some calls
 * take a section below Software\KOVRA, others a full key path. Damaged values are made by editing
 * stored bytes or by sealing a false header, and the error log shows what a refusal reported.
 */
#include "foundation/settings_store.h"

#include "foundation/settings_value.h"
#include "foundation/tests/store_test_support.h"
#include "platform/prompt.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/recording_prompter.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using namespace kov;
using kov::testing::count_of;
using kov::testing::error_log_text;
using kov::testing::pattern;
using kov::testing::raw_value;
using kov::testing::set_raw_value;

namespace {

class SettingsStoreTest : public kov::testing::MachineTest { };

// Caller buffers start filled with this byte, so bytes the store had to leave alone can be told
// from bytes it wrote; with a zero fill a stray zero would go unnoticed.
constexpr uint8_t kDefaultByte = 0xAB;
constexpr char kSection[] = "COMM\\FTP";
constexpr char kName[] = "Binary1";

// A plaintext whose header claims `claimed` payload bytes, sealed with the
// installation's key set and stored as is.
void store_value_claiming(SettingsStore& store, size_t value_size, int32_t claimed)
{
    // The size has to be whole blocks of 8, since Seal refuses anything else, and has to reach
    // past the length field written below.
    std::vector<uint8_t> plain(value_size, 0x11);
    // Low byte first: 285 is 0x11D and is stored as 1D 01 00 00, while -1 becomes four FF bytes.
    // The cast to unsigned lets a negative length be split the same way.
    for (size_t i = 0; i < 4; ++i)
        plain[kValueLengthOffset + i] = uint8_t(uint32_t(claimed) >> (8 * i));
    // Seal works in place and puts in a matching checksum, so a later refusal comes from the
    // length field and not from a bad sum. A failed ASSERT leaves this helper but not the test
    // that called it.
    ASSERT_TRUE(store.Seal(plain, KeySetMode::Installation));
    set_raw_value(kSection, kName, plain);
}

} // namespace

TEST_F(SettingsStoreTest, ReadValueCopiesWhatBothHoldAndOtherwiseKeepsTheCallersBuffer)
{
    struct Case {
        const char* what;
        size_t buffer_size;
        std::function<void(SettingsStore&)> setup;
        size_t expected_count;     // bytes of pattern(…, 1) expected at the start
        const char* expected_log;  // a text the error log must gain, or nullptr for none
    };
    // Both helpers return a setup closure that runs later, in the loop below, so lengths and bytes
    // are captured by value.
    auto write_record = [](size_t length) {
        return [length](SettingsStore& store) { store.WriteValue(kSection, kName, pattern(length, 1), KeySetMode::Installation); };
    };
    auto write_raw = [](std::vector<uint8_t> bytes, uint32_t type = platform::kRegBinary) {
        return [bytes, type](SettingsStore&) { set_raw_value(kSection, kName, bytes, type); };
    };
    // The stored size alone does not give the record's length: 280 + 140 = 420 and 283 + 140 = 423
    // both round up to 424. ReadValue goes by the length in the header and copies the smaller of
    // that and the buffer's size. An absent value or one of another type is simply nothing to read
    // and logs no error; a binary value that fails its checks does log one.
    const Case cases[] = {
        { "a record of the buffer's length", 280, write_record(280), 280, nullptr },
        { "a shorter record fills its own bytes only", 280, write_record(100), 100, nullptr },
        { "a longer record within the padding fills the buffer", 280, write_record(283), 280, nullptr },
        { "a much longer record fills the buffer", 280, write_record(1140), 280, nullptr },
        { "an empty buffer takes nothing", 0, write_record(64), 0, nullptr },
        { "a missing key", 280, [](SettingsStore&) {}, 0, nullptr },
        { "a missing value", 280, [](SettingsStore& store) { store.WriteValue(kSection, "Binary2", pattern(280, 1), KeySetMode::Installation); }, 0, nullptr },
        { "a text value", 280, write_raw(pattern(424, 1), platform::kRegString), 0, nullptr },
        { "a number value", 280, write_raw({ 1, 0, 0, 0 }, platform::kRegDword), 0, nullptr },
        { "one byte changed", 280,
            [](SettingsStore& store) {
                store.WriteValue(kSection, kName, pattern(280, 1), KeySetMode::Installation);
                auto stored = raw_value(kSection, kName);
                // The flip is made in the sealed bytes, so the value still has a valid size but
                // deciphers to plaintext that no longer matches its checksum.
                stored[200] ^= 0x01;
                set_raw_value(kSection, kName, stored);
            },
            0, kChecksumErrorText },
        { "sealed with another key set", 280,
            [](SettingsStore& store) { store.WriteValue(kSection, kName, pattern(280, 1), KeySetMode::Builtin); }, 0,
            kChecksumErrorText },
        { "an empty value", 280, write_raw({}), 0, "Crypt Length Error !" },
        { "a value shorter than its header", 280, write_raw(pattern(136, 1)), 0, "Crypt Length Error !" },
        { "a value that is not whole blocks", 280,
            [](SettingsStore& store) {
                store.WriteValue(kSection, kName, pattern(280, 1), KeySetMode::Installation);
                auto stored = raw_value(kSection, kName);
                // 424 bytes are 53 blocks of 8; the extra byte makes 425, which is refused for its
                // size before the contents matter.
                stored.push_back(0);
                set_raw_value(kSection, kName, stored);
            },
            0, "1...Crypt Length Error !" },
        { "a header naming more bytes than the value holds", 280,
            [](SettingsStore& store) { store_value_claiming(store, 424, 285); }, 0, "Crypt Length Error !" },
        { "a header naming a negative length", 280, [](SettingsStore& store) { store_value_claiming(store, 424, -1); }, 0,
            "Crypt Length Error !" },
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one key, so whatever the previous case stored is removed first. On the
        // first pass there may be no key to delete, which is accepted as long as the value is
        // absent.
        ASSERT_TRUE(platform::registry().delete_key(platform::Hive::LocalMachine, "Software\\KOVRA\\COMM\\FTP").ok()
            || !kov::testing::value_exists(kSection, kName));
        SettingsStore store;
        c.setup(store);
        // Taken after the setup, so that anything the setup itself logs is not counted as the
        // read's.
        const std::string log_before = error_log_text();

        std::vector<uint8_t> buffer(c.buffer_size, kDefaultByte);
        EXPECT_EQ(store.ReadValue(kSection, kName, buffer, KeySetMode::Installation), c.expected_count);

        std::vector<uint8_t> expected(c.buffer_size, kDefaultByte);
        // Where the stored record is longer than the buffer, this relies on pattern giving the
        // same leading bytes for every length with one seed.
        auto record = pattern(c.expected_count, 1);
        std::copy(record.begin(), record.end(), expected.begin());
        EXPECT_EQ(buffer, expected);

        // The log grows at its end, so the text past the old length is what this read added.
        const std::string logged = error_log_text().substr(log_before.size());
        if (c.expected_log) {
            EXPECT_NE(logged.find(c.expected_log), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

TEST_F(SettingsStoreTest, StoredSizesAreTheRecordPlus140RoundedToWholeBlocks)
{
    // 280 + 140 = 420 rounds up to 424 and 192 + 140 = 332 to 336, but 1140 + 140 = 1280 is
    // already whole blocks of 8 and gets no padding.
    const std::pair<size_t, size_t> sizes[] = { { 280, 424 }, { 192, 336 }, { 1140, 1280 } };
    SettingsStore store;
    for (auto [record, stored] : sizes) {
        store.WriteValue("Sizes", "Binary1", pattern(record, 3), KeySetMode::Installation);
        EXPECT_EQ(raw_value("Sizes", "Binary1").size(), stored) << record;
    }
}

TEST_F(SettingsStoreTest, RecordsComeBackExactlyInEveryMode)
{
    // The lengths lie on and around block edges: 280 and 281 both fit 424 bytes, 287 needs 432,
    // 1140 fills 1280 exactly and 1141 needs 1288.
    const size_t lengths[] = { 0, 1, 4, 7, 8, 9, 63, 64, 65, 100, 192, 280, 281, 287, 288, 500, 1140, 1141, 4000 };
    // Writing and reading through separate objects shows that a record comes back from the
    // registry and not from state kept in one store.
    SettingsStore writer;
    SettingsStore reader;
    for (auto mode : { KeySetMode::Server, KeySetMode::Builtin, KeySetMode::Installation }) {
        for (size_t length : lengths) {
            SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << ", " << length << " bytes");
            // The seed follows the length, so a record left over from the previous round has other
            // bytes and cannot pass for the new one.
            auto record = pattern(length, uint8_t(length));
            writer.WriteValue("RoundTrip", "Binary3", record, mode);
            auto stored = raw_value("RoundTrip", "Binary3");
            EXPECT_EQ(stored.size(), settings_value_size(length));
            // Short records are left out because a few bytes could turn up in the sealed value by
            // chance, and an empty one is found at the start of any range.
            if (length >= 16) {
                EXPECT_EQ(std::search(stored.begin(), stored.end(), record.begin(), record.end()), stored.end())
                    << "the record is not stored in the clear";
            }

            std::vector<uint8_t> buffer(length, kDefaultByte);
            EXPECT_EQ(reader.ReadValue("RoundTrip", "Binary3", buffer, mode), length);
            EXPECT_EQ(buffer, record);
        }
    }
    EXPECT_EQ(error_log_text(), "");
}

TEST_F(SettingsStoreTest, SealAndOpenWorkOnWholeBlocksInEveryMode)
{
    SettingsStore store;
    for (auto mode : { KeySetMode::Server, KeySetMode::Builtin, KeySetMode::Installation }) {
        // Steps of 13 blocks give 8, 112, 216 and so on up to 1256 bytes, each a whole number of
        // blocks.
        for (size_t length = 8; length <= 1280; length += 8 * 13) {
            SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << ", " << length << " bytes");
            auto plain = pattern(length, 9);
            auto buffer = plain;
            ASSERT_TRUE(store.Seal(buffer, mode));
            EXPECT_NE(buffer, plain);
            ASSERT_TRUE(store.Open(buffer, mode));
            // Seal overwrites the last four bytes of its buffer with the checksum, so a caller
            // must keep nothing of its own there.
            EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 4, buffer.begin())) << "all but the checksum";
        }
    }

    const std::string log_before = error_log_text();
    // Zero is refused although it is a multiple of 8; 4 and 12 are refused as broken blocks.
    for (size_t length : { 0, 4, 12 }) {
        auto buffer = pattern(length, 2);
        EXPECT_FALSE(store.Seal(buffer, KeySetMode::Installation)) << length;
        EXPECT_EQ(buffer, pattern(length, 2)) << "a refused buffer is left untouched";
    }
    // Each refusal logs its own entry. The digit before the dots differs by operation: 4 for Seal
    // here, 1 for the ragged value read by ReadValue above.
    EXPECT_EQ(count_of(error_log_text().substr(log_before.size()), "...Crypt Length Error !"), 3u);
    EXPECT_NE(error_log_text().find("4...Crypt Length Error !"), std::string::npos);
}

TEST_F(SettingsStoreTest, RawValuesAreReadOnlyWhenTheyAreBinaryAndFit)
{
    SettingsStore store;
    store.WriteRaw("Raw", "Binary1", pattern(16, 5));
    std::vector<uint8_t> buffer(32, kDefaultByte);
    EXPECT_EQ(store.ReadRaw("Raw", "Binary1", buffer), 16u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 16, pattern(16, 5).begin()));

    std::vector<uint8_t> small(8, kDefaultByte);
    // Unlike ReadValue, ReadRaw does not cut a value to fit: 16 stored bytes and room for 8 give 0
    // and an untouched buffer.
    EXPECT_EQ(store.ReadRaw("Raw", "Binary1", small), 0u);
    EXPECT_EQ(small, std::vector<uint8_t>(8, kDefaultByte));

    // WriteString takes the full key path, so this lands in the key that ReadRaw calls "Raw". The
    // three bytes would fit the buffer; the type is what rules them out.
    store.WriteString("Software\\KOVRA\\Raw", "Text", "abc");
    EXPECT_EQ(store.ReadRaw("Raw", "Text", buffer), 0u);
    EXPECT_EQ(store.ReadRaw("Raw", "Missing", buffer), 0u);
}

TEST_F(SettingsStoreTest, StringsAreStoredWithOrWithoutTheirZeroAndReadKeepsTheDefault)
{
    SettingsStore store;
    const char key[] = "SOFTWARE\\KOVRA\\UNINSTALL";
    store.WriteString(key, "Plain", "folder");
    store.WriteStringEx(key, "WithZero", "folder");
    // "folder" has six characters; WriteStringEx also stores the closing zero, which makes seven
    // bytes. ReadString gives the same text for both.
    EXPECT_EQ(platform::registry().get_value(platform::Hive::LocalMachine, key, "Plain")->data.size(), 6u);
    EXPECT_EQ(platform::registry().get_value(platform::Hive::LocalMachine, key, "WithZero")->data.size(), 7u);

    std::string text = "kept";
    EXPECT_TRUE(store.ReadString(key, "Plain", text));
    EXPECT_EQ(text, "folder");
    EXPECT_TRUE(store.ReadString(key, "withzero", text)) << "names ignore case";
    EXPECT_EQ(text, "folder");
    // Reset so that the two failing reads, a missing value and a missing key, can be seen to leave
    // the caller's text alone.
    text = "kept";
    EXPECT_FALSE(store.ReadString(key, "Missing", text));
    EXPECT_FALSE(store.ReadString("SOFTWARE\\KOVRA\\Nowhere", "Plain", text));
    EXPECT_EQ(text, "kept");

    EXPECT_EQ(store.ReadStringOrDefault(key, "Plain", "fallback", text), 6u);
    EXPECT_EQ(text, "folder");
    // The result is the length of the text handed back, default included: "fallback!" has nine
    // characters. It therefore does not tell the caller whether the value was found.
    EXPECT_EQ(store.ReadStringOrDefault(key, "Missing", "fallback!", text), 9u);
    EXPECT_EQ(text, "fallback!");
    store.WriteRaw("UNINSTALL", "Binary", pattern(4, 1));
    EXPECT_EQ(store.ReadStringOrDefault(key, "Binary", "x", text), 1u) << "only a text value counts";

    // An empty value name means the key's default value. The zero stored with it does not show up
    // in the text read back.
    ASSERT_TRUE(platform::registry().set_string(platform::Hive::ClassesRoot, "CLSID\\{X}\\InprocServer32", "", "/m.so",
        platform::Terminator::Included).ok());
    EXPECT_TRUE(store.ReadClassesRootString("CLSID\\{X}\\InprocServer32", "", text));
    EXPECT_EQ(text, "/m.so");
}

TEST_F(SettingsStoreTest, ListsAreNumberedSubkeysEnumeratedInOrderAndDeletedOneByOne)
{
    SettingsStore store;
    // Written out of order, so the sorted names below come from the enumeration and not from the
    // order of writing.
    for (const char* entry : { "002", "000", "001" })
        store.WriteValue(std::string("WEBUSERS\\") + entry, "Binary1", pattern(40, 1), KeySetMode::Installation);

    std::vector<std::string> names;
    std::string name;
    platform::SystemTime written {};
    for (size_t i = 0; store.EnumSettingsSubkey("WEBUSERS", i, name, written); ++i) {
        names.push_back(name);
        EXPECT_NE(written, platform::SystemTime {});
    }
    EXPECT_EQ(names, (std::vector<std::string> { "000", "001", "002" }));

    EXPECT_TRUE(store.DeleteSettingsSubkey("WEBUSERS", "001"));
    EXPECT_FALSE(store.DeleteSettingsSubkey("WEBUSERS", "001"));
    EXPECT_FALSE(store.DeleteSettingsSubkey("WEBUSERS", "")) << "never the section itself";
    // Indexes close up after a deletion: "002" moves from 2 to 1. A loop that deletes while
    // counting upwards would skip entries.
    EXPECT_TRUE(store.EnumSettingsSubkey("WEBUSERS", 1, name, written));
    EXPECT_EQ(name, "002");
    EXPECT_FALSE(store.EnumSettingsSubkey("WEBUSERS", 2, name, written));

    uint32_t type = 0;
    std::vector<uint8_t> data;
    store.WriteRaw("WEBUSERS\\000", "Binary2", pattern(3, 4));
    // Enumeration hands out the stored bytes and type without opening them, which is why this
    // value is written raw; index 0 is the sealed Binary1.
    ASSERT_TRUE(store.EnumSettingsValue("WEBUSERS\\000", 1, name, type, data));
    EXPECT_EQ(name, "Binary2");
    EXPECT_EQ(type, platform::kRegBinary);
    EXPECT_EQ(data, pattern(3, 4));
    EXPECT_FALSE(store.EnumSettingsValue("WEBUSERS\\000", 2, name, type, data));
    EXPECT_TRUE(store.EnumValue("Software\\KOVRA\\WEBUSERS\\000", 0, name, type, data));
    EXPECT_EQ(name, "Binary1");
    EXPECT_TRUE(store.EnumSubkey("Software\\KOVRA\\WEBUSERS", 0, name, written));
    EXPECT_EQ(name, "000");
}

TEST_F(SettingsStoreTest, DeleteValueAndKeyIsTrueOnlyWhenBothGo)
{
    SettingsStore store;
    const char key[] = "Software\\KOVRA\\Run";
    store.WriteString(key, "kovtray", "x");
    // This creates a sub-key with the same name as the value above, the pair that
    // DeleteValueAndKey removes together.
    store.WriteString(std::string(key) + "\\kovtray", "", "y");
    EXPECT_TRUE(store.DeleteValueAndKey(key, "kovtray"));

    std::string text;
    EXPECT_FALSE(store.ReadString(key, "kovtray", text));
    // Only the value is put back. The call then returns false yet still deletes it, so false does
    // not mean that nothing changed.
    store.WriteString(key, "kovtray", "x");
    EXPECT_FALSE(store.DeleteValueAndKey(key, "kovtray")) << "the sub-key was already gone";
    EXPECT_FALSE(store.ReadString(key, "kovtray", text)) << "the value went all the same";
}

TEST_F(SettingsStoreTest, OperatingSystemQuestionsFollowTheMachine)
{
    SettingsStore store;
    EXPECT_TRUE(store.IsNt());
    EXPECT_FALSE(store.IsWin9x());
    EXPECT_TRUE(store.IsWin2000OrLater());
    EXPECT_EQ(store.OsVersionCode(), 7);
    EXPECT_EQ(store.OsVersionName(), "win XP");
}

TEST_F(SettingsStoreTest, WithoutItsMutexesTheStoreSaysSoAndWorksOn)
{
    // The machine's runtime folder is unusable: no named object can be made.
    const std::string runtime = platform::machine().runtime_dir;
    std::filesystem::remove(runtime);
    std::filesystem::remove_all(runtime);
    // A plain file now stands at the folder's path, so nothing can be created below it.
    std::ofstream(runtime) << "not a folder";

    kov::testing::RecordingPrompter prompter;
    // The prompter has to be in place before the store is constructed, because the constructor is
    // what shows the message.
    platform::set_prompter(&prompter);
    {
        // The inner scope ends the store while the prompter is still set; the prompter is then
        // unset before it goes out of scope itself.
        SettingsStore store;
        const auto shown = prompter.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Mutex Error");
        EXPECT_EQ(shown[0].icon, platform::PromptIcon::Information);
        EXPECT_EQ(shown[0].buttons, platform::PromptButtons::Ok);
        EXPECT_FALSE(shown[0].text.empty());

        store.WriteValue("Alone", "Binary1", pattern(50, 8), KeySetMode::Installation);
        std::vector<uint8_t> buffer(50);
        EXPECT_EQ(store.ReadValue("Alone", "Binary1", buffer, KeySetMode::Installation), 50u);
        EXPECT_EQ(buffer, pattern(50, 8));
    }
    platform::set_prompter(nullptr);
    EXPECT_NE(error_log_text().find("Mutex Error"), std::string::npos);
}
