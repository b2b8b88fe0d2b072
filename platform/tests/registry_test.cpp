/*
 * Checks what the registry promises within one machine: name matching, value types, listing order,
 * key times, deletion, transactions and the files behind the hives. Most tests write through reg
 * and read back through another call, so that the stored state is checked and not just the
 * returned status. Table-driven suites run one body over many cases, each on the fixture's
 * machine. The key time tests put a fake clock under the registry and remove it afterwards. The
 * last tests bring in threads and forked children, to show who may take part in an open
 * transaction.
 */
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ostream>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kov::platform;
using namespace std::chrono_literals;

namespace {

// Takes the characters without a closing NUL, so "abcd" becomes four bytes.
std::vector<uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }

// Keeps the order of the listing; sorting here would hide what the ordering tests look for.
std::vector<std::string> names_of(const std::vector<RegistrySubkey>& keys)
{
    std::vector<std::string> names;
    for (auto& key : keys)
        names.push_back(key.name);
    return names;
}

std::vector<std::string> names_of(const std::vector<RegistryValue>& values)
{
    std::vector<std::string> names;
    for (auto& value : values)
        names.push_back(value.name);
    return names;
}

// Follows links and cuts off the file type, so the result compares with a plain octal mode such as
// 0600. If stat fails, that is recorded and the zeroed struct gives 0.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class RegistryTest : public kov::testing::MachineTest {
protected:
    // Bound while the test object is being built, which is before SetUp runs. It refers to the
    // object registry() returns, so both names reach the same registry.
    Registry& reg = registry();
};

} // namespace

struct NameCase {
    const char* path;
    const char* name;
    // False asks for NotFound in particular; another error fails the case.
    bool found;
};

// Readable, stable test names (they name the cases in the test list).
void PrintTo(const NameCase& c, std::ostream* out)
{
    // Joins path and value name, then replaces what is not an ASCII letter or digit: path "A\B"
    // with name "x" becomes "A_B_x".
    std::string label = std::string(c.path) + "." + c.name;
    for (auto& ch : label) {
        // isalnum is undefined for negative values, hence the casts. The comparison with 0x80
        // keeps out bytes of accented letters even in a locale that counts them as letters.
        if (!std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80)
            ch = '_';
    }
    *out << label;
}

class RegistryNames : public RegistryTest, public ::testing::WithParamInterface<NameCase> { };

TEST_P(RegistryNames, KeysAndValuesMatchWithoutAsciiCase)
{
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "Software\\KOVRA\\Comm\\FTP", "HostName", "ftp.example", Terminator::Included));
    // The bytes C3 A9 are "é" in UTF-8. This key serves the rows that tell folding of "t" to "T",
    // which is wanted, from folding of "é" to "É", which is not.
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "Software\\KOVRA\\\xC3\xA9t\xC3\xA9", "x", "accented", Terminator::Included));

    auto c = GetParam();
    auto value = reg.get_value(Hive::LocalMachine, c.path, c.name);
    EXPECT_EQ(value.ok(), c.found);
    if (!c.found) {
        EXPECT_EQ(value.error().code, ErrorCode::NotFound);
    }
}

// Leading, doubled and trailing separators are passed over, so the fourth row reaches the same key
// as the first. The fifth row shows that a value is not found through the parent of its key.
INSTANTIATE_TEST_SUITE_P(Table, RegistryNames,
    ::testing::Values(
        NameCase { "Software\\KOVRA\\Comm\\FTP", "HostName", true },
        NameCase { "SOFTWARE\\kovra\\COMM\\ftp", "hostname", true },
        NameCase { "software\\Kovra\\comm\\Ftp", "HOSTNAME", true },
        NameCase { "\\Software\\\\KOVRA\\Comm\\FTP\\", "HostName", true },
        NameCase { "Software\\KOVRA\\Comm", "HostName", false },
        NameCase { "Software\\KOVRA\\Comm\\FTP", "Host Name", false },
        NameCase { "Software\\KOVRA\\Comm\\FTPX", "HostName", false },
        // Bytes above ASCII compare as they are: "é" and "É" are different keys.
        NameCase { "Software\\KOVRA\\\xC3\xA9t\xC3\xA9", "X", true },
        NameCase { "Software\\KOVRA\\\xC3\x89T\xC3\x89", "x", false }));

TEST_F(RegistryTest, NamesKeepTheCaseTheyWereCreatedWith)
{
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\KOVRA\\MixedCase", "PortNumber", 21));
    // Writing again under another spelling changes the value, not the names.
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "SOFTWARE\\kovra\\MIXEDCASE", "PORTNUMBER", 2121));

    // A second entry here would mean that the other spelling had created a key of its own.
    EXPECT_EQ(names_of(reg.subkeys(Hive::LocalMachine, "Software\\KOVRA").value()), std::vector<std::string> { "MixedCase" });
    auto values = reg.values(Hive::LocalMachine, "Software\\KOVRA\\MixedCase").value();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "PortNumber");
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\KOVRA\\MixedCase", "portnumber").value(), 2121u);
}

struct TypeCase {
    uint32_t type;
    std::vector<uint8_t> data;
};

void PrintTo(const TypeCase& c, std::ostream* out) { *out << "type" << c.type << "_" << c.data.size() << "bytes"; }

class RegistryTypes : public RegistryTest, public ::testing::WithParamInterface<TypeCase> { };

TEST_P(RegistryTypes, AnyTypeNumberKeepsItsExactBytes)
{
    auto c = GetParam();
    // The type number and the bytes go in unrelated to each other; the registry has to store both
    // without checking that they fit.
    ASSERT_TRUE(reg.set_value(Hive::LocalMachine, "Software\\Types", "v", c.type, c.data));
    auto value = reg.get_value(Hive::LocalMachine, "Software\\Types", "v");
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
}

// The rows aim at what a store might alter: no data at all, a NUL in the middle, 70000 bytes, and
// type numbers from 0x80000000 up, which would turn negative in a signed 32-bit integer.
INSTANTIATE_TEST_SUITE_P(Table, RegistryTypes,
    ::testing::Values(
        TypeCase { 0, {} },
        TypeCase { kRegString, { 'a', 0, 'b', 0 } },
        TypeCase { kRegExpandString, { '%', 'X', '%', 0 } },
        TypeCase { kRegBinary, { 0, 0, 0, 0xff, 0x80, 0 } },
        TypeCase { kRegDword, { 1, 2, 3, 4 } },
        TypeCase { 7, { 'a', 0, 0 } },
        TypeCase { 11, std::vector<uint8_t>(8, 0x5a) },
        TypeCase { 0x80000000u, { 1 } },
        TypeCase { 0xffffffffu, std::vector<uint8_t>(70000, 0xa5) }));

struct StringCase {
    const char* text;
    Terminator terminator;
    uint32_t type;
    // Bytes held in the registry, the NUL counted where it is stored: "/opt/kovra/BIN" has 14
    // characters and takes 14 or 15 bytes, and "%ROOT%\BIN" with its NUL takes 11.
    size_t stored_size;
};

void PrintTo(const StringCase& c, std::ostream* out)
{
    *out << "type" << c.type << "_stored" << c.stored_size;
}

class RegistryStrings : public RegistryTest, public ::testing::WithParamInterface<StringCase> { };

TEST_P(RegistryStrings, StoredWithOrWithoutTheirNulAndReadWithout)
{
    auto c = GetParam();
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "Software\\KOVRA\\UNINSTALL", "kovRoot", c.text, c.terminator, c.type));

    // get_value gives the bytes as stored, while get_string hands out the text without the NUL.
    // With Terminator::Included the two therefore differ in length by one.
    auto raw = reg.get_value(Hive::LocalMachine, "Software\\KOVRA\\UNINSTALL", "kovRoot").value();
    EXPECT_EQ(raw.type, c.type);
    EXPECT_EQ(raw.data.size(), c.stored_size);
    EXPECT_EQ(reg.get_string(Hive::LocalMachine, "Software\\KOVRA\\UNINSTALL", "kovRoot").value(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryStrings,
    ::testing::Values(
        StringCase { "/opt/kovra/BIN", Terminator::Omitted, kRegString, 14 },
        StringCase { "/opt/kovra/BIN", Terminator::Included, kRegString, 15 },
        StringCase { "", Terminator::Omitted, kRegString, 0 },
        StringCase { "", Terminator::Included, kRegString, 1 },
        StringCase { "%ROOT%\\BIN", Terminator::Included, kRegExpandString, 11 }));

TEST_F(RegistryTest, StringAndNumberReadsRefuseOtherTypes)
{
    // "bin" and "text" both hold four bytes, the size of a dword, so a refusal has to rest on the
    // type and not on the length.
    ASSERT_TRUE(reg.set_value(Hive::LocalMachine, "Software\\T", "bin", kRegBinary, bytes("abcd")));
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "Software\\T", "text", "abcd", Terminator::Omitted));
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\T", "number", 0x12345678));

    EXPECT_EQ(reg.get_string(Hive::LocalMachine, "Software\\T", "bin").error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\T", "text").error().code, ErrorCode::InvalidArgument);
    // A dword is stored with its lowest byte first, so 0x12345678 becomes 78 56 34 12.
    EXPECT_EQ(reg.get_value(Hive::LocalMachine, "Software\\T", "number")->data, (std::vector<uint8_t> { 0x78, 0x56, 0x34, 0x12 }));
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\T", "number").value(), 0x12345678u);
}

TEST_F(RegistryTest, DefaultValueHasTheEmptyName)
{
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "Software\\D", "", "default", Terminator::Included));
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "Software\\D", "named", "other", Terminator::Included));
    EXPECT_EQ(reg.get_string(Hive::LocalMachine, "Software\\D", "").value(), "default");
    // The unnamed value takes part in the listing like the others, and stands at index 0 because
    // it was created first.
    EXPECT_EQ(reg.enum_value(Hive::LocalMachine, "Software\\D", 0)->name, "");
}

struct BufferCase {
    size_t buffer_size;
    // Whether the ten stored bytes go into a buffer of this size.
    bool fits;
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << "buffer" << c.buffer_size; }

class RegistryQueryBuffer : public RegistryTest, public ::testing::WithParamInterface<BufferCase> { };

TEST_P(RegistryQueryBuffer, TooSmallSaysMoreDataWithTheSizeAndLeavesTheBufferAlone)
{
    auto stored = bytes("0123456789");
    ASSERT_TRUE(reg.set_value(Hive::LocalMachine, "Software\\Q", "v", 77, stored));

    auto c = GetParam();
    // 0xAA marks untouched bytes. The stored digits lie between 0x30 and 0x39, so a copied byte
    // cannot be mistaken for the filling.
    std::vector<uint8_t> buffer(c.buffer_size, 0xAA);
    auto info = reg.query_value(Hive::LocalMachine, "Software\\Q", "v", buffer);
    if (!c.fits) {
        ASSERT_FALSE(info.ok());
        EXPECT_EQ(info.error().code, ErrorCode::MoreData);
        // The error carries the full size, 10, so a caller can make room and ask again.
        EXPECT_EQ(info.error().needed, stored.size());
        EXPECT_EQ(buffer, std::vector<uint8_t>(c.buffer_size, 0xAA));
        return;
    }
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->type, 77u);
    EXPECT_EQ(info->size, stored.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), buffer.begin()));
    // Bytes behind the value stay as the caller left them: with a buffer of 260, positions 10 to
    // 259 still hold 0xAA.
    EXPECT_TRUE(std::all_of(buffer.begin() + stored.size(), buffer.end(), [](uint8_t b) { return b == 0xAA; }));
}

// 9 and 10 stand on either side of the stored size, and 0 is the case of a caller who only wants
// to learn the size.
INSTANTIATE_TEST_SUITE_P(Table, RegistryQueryBuffer,
    ::testing::Values(BufferCase { 0, false }, BufferCase { 1, false }, BufferCase { 9, false }, BufferCase { 10, true },
        BufferCase { 260, true }));

TEST_F(RegistryTest, EmptyValueFitsAnEmptyBuffer)
{
    ASSERT_TRUE(reg.set_value(Hive::LocalMachine, "Software\\Q", "empty", kRegBinary, {}));
    // Zero bytes are needed and zero are offered, which has to count as a fit and not as MoreData.
    auto info = reg.query_value(Hive::LocalMachine, "Software\\Q", "empty", {});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->size, 0u);
}

TEST_F(RegistryTest, SubkeysEnumerateInUpperCasedNameOrderWhateverTheCreationOrder)
{
    // Upper-cased, "_" (0x5F) sorts after the letters; lower-cased it would sort before them.
    for (auto name : { "b", "A", "_x", "010", "9", "a1", "B2", "Z" })
        ASSERT_TRUE(reg.create_key(Hive::LocalMachine, std::string("Software\\Order\\") + name));
    // Names compare character by character in upper case: "a1" counts as "A1" and falls between
    // "A" and "B", and "010" comes before "9" because numbers are not read as such.
    std::vector<std::string> expected { "010", "9", "A", "a1", "b", "B2", "Z", "_x" };

    EXPECT_EQ(names_of(reg.subkeys(Hive::LocalMachine, "Software\\Order").value()), expected);
    // Access by index has to agree with the full list, place by place.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(reg.enum_subkey(Hive::LocalMachine, "Software\\Order", i)->name, expected[i]);
    // The first index past the end gives NotFound, by which a loop over the indexes can tell that
    // it is done.
    auto past_end = reg.enum_subkey(Hive::LocalMachine, "Software\\Order", expected.size());
    EXPECT_EQ(past_end.error().code, ErrorCode::NotFound);
}

TEST_F(RegistryTest, ValuesEnumerateInCreationOrder)
{
    const char* key = "Software\\Values";
    for (auto name : { "z", "a", "M", "b" })
        ASSERT_TRUE(reg.set_string(Hive::LocalMachine, key, name, name, Terminator::Omitted));
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, key, "A", "again", Terminator::Omitted)); // keeps its place
    // Writing "A" found the existing "a", so the list keeps four entries and the old spelling.
    EXPECT_EQ(names_of(reg.values(Hive::LocalMachine, key).value()), (std::vector<std::string> { "z", "a", "M", "b" }));

    // Deletes "M" through the other case. Its place is given up with it, so the "M" written next
    // is a new value.
    ASSERT_TRUE(reg.delete_value(Hive::LocalMachine, key, "m"));
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, key, "M", "new", Terminator::Omitted)); // a new value goes last
    std::vector<std::string> expected { "z", "a", "b", "M" };
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(reg.enum_value(Hive::LocalMachine, key, i)->name, expected[i]);
    EXPECT_EQ(reg.get_string(Hive::LocalMachine, key, "a").value(), "again");
    EXPECT_EQ(reg.enum_value(Hive::LocalMachine, key, expected.size()).error().code, ErrorCode::NotFound);
}

// Runs the registry on a fake clock, so a key's time moves when the test says so and can be
// compared exactly.
class RegistryLastWrite : public RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        // The clock goes in after the base set-up, and TearDown takes it out before the base
        // cleans up.
        set_clock_for_testing(&clock);
    }
    void TearDown() override
    {
        set_clock_for_testing(nullptr);
        RegistryTest::TearDown();
    }

    // Uses the result unchecked, so the path has to name an existing key.
    SystemTime last_write(const char* path) { return reg.query_key(Hive::LocalMachine, path)->last_write; }

    // Dies with the test object, which is why TearDown has to uninstall it.
    FakeClock clock;
};

TEST_F(RegistryLastWrite, MovesWithTheKeysOwnValuesAndDirectSubkeys)
{
    auto t0 = clock.now();
    // Creates the missing parent "A" on the way, so both keys start with the time t0.
    ASSERT_TRUE(reg.create_key(Hive::LocalMachine, "A\\B"));
    EXPECT_EQ(last_write("A"), t0);
    EXPECT_EQ(last_write("A\\B"), t0);

    clock.advance(1h);
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "A\\B", "v", 1));
    EXPECT_EQ(last_write("A\\B"), t0 + 1h) << "a value set";
    EXPECT_EQ(last_write("A"), t0) << "a value of a sub-key is not the parent's";

    clock.advance(1h);
    ASSERT_TRUE(reg.create_key(Hive::LocalMachine, "A\\B\\C"));
    EXPECT_EQ(last_write("A\\B"), t0 + 2h) << "a direct sub-key created";
    EXPECT_EQ(last_write("A\\B\\C"), t0 + 2h);
    EXPECT_EQ(last_write("A"), t0) << "a grandchild is not a direct sub-key";

    clock.advance(1h);
    ASSERT_TRUE(reg.delete_value(Hive::LocalMachine, "A\\B", "v"));
    EXPECT_EQ(last_write("A\\B"), t0 + 3h) << "a value deleted";

    clock.advance(1h);
    ASSERT_TRUE(reg.delete_key(Hive::LocalMachine, "A\\B\\C"));
    EXPECT_EQ(last_write("A\\B"), t0 + 4h) << "a direct sub-key deleted";

    // Time moves on to t0 + 5h but nothing that follows changes the key, so a needless update
    // would show as a later time.
    clock.advance(1h);
    EXPECT_FALSE(reg.delete_value(Hive::LocalMachine, "A\\B", "v"));
    ASSERT_TRUE(reg.create_key(Hive::LocalMachine, "A\\B"));
    EXPECT_EQ(last_write("A\\B"), t0 + 4h) << "failed deletes and opening an existing key change nothing";

    // The listing has its own copy of the time to fill in, and it has to agree with query_key.
    auto listed = reg.enum_subkey(Hive::LocalMachine, "A", 0);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->name, "B");
    EXPECT_EQ(listed->last_write, t0 + 4h);
}

TEST_F(RegistryTest, KeyWithSubkeysIsNotDeletedLeafGoesWithItsValues)
{
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\Del\\Leaf", "v", 1));

    // The refusal has to leave the whole branch in place, which opening the leaf confirms.
    auto refused = reg.delete_key(Hive::LocalMachine, "Software\\Del");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::NotEmpty);
    EXPECT_TRUE(reg.open_key(Hive::LocalMachine, "Software\\Del\\Leaf"));

    ASSERT_TRUE(reg.delete_key(Hive::LocalMachine, "software\\del\\LEAF"));
    EXPECT_EQ(reg.open_key(Hive::LocalMachine, "Software\\Del\\Leaf").error().code, ErrorCode::NotFound);
    // The same name is used again, because values left behind by the delete would turn up under
    // the new key.
    ASSERT_TRUE(reg.create_key(Hive::LocalMachine, "Software\\Del\\Leaf"));
    EXPECT_TRUE(reg.values(Hive::LocalMachine, "Software\\Del\\Leaf")->empty()) << "values went with the key";

    // Works from the bottom up: once its last sub-key is gone, the parent can be deleted too.
    ASSERT_TRUE(reg.delete_key(Hive::LocalMachine, "Software\\Del\\Leaf"));
    ASSERT_TRUE(reg.delete_key(Hive::LocalMachine, "Software\\Del"));
}

struct MissingCase {
    const char* what;
    // Takes the registry as an argument and returns a bare Status, so that calls with different
    // result types fit into one table.
    std::function<Status(Registry&)> call;
    ErrorCode code;
};

TEST_F(RegistryTest, MissingThingsAndBadNamesAreRefused)
{
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\There", "v", 1));
    // Throws away the payload of a result and keeps success or the error.
    auto as_status = [](auto result) { return result.ok() ? Status {} : Status(result.error()); };
    // One byte longer than the longest name accepted, which the check after the loop creates.
    std::string long_key(256, 'k');
    // SIZE_MAX does not fit into a signed 64-bit number, so an index converted without care would
    // turn negative instead of being past the end. The strings with a NUL are given their length,
    // 9 and 3, because a plain literal would end at the NUL and pass as a valid name.
    std::vector<MissingCase> cases {
        { "delete a missing key", [](Registry& r) { return r.delete_key(Hive::LocalMachine, "Software\\Nope"); }, ErrorCode::NotFound },
        { "delete a missing value", [](Registry& r) { return r.delete_value(Hive::LocalMachine, "Software\\There", "w"); }, ErrorCode::NotFound },
        { "delete a value of a missing key", [](Registry& r) { return r.delete_value(Hive::LocalMachine, "Software\\Nope", "v"); }, ErrorCode::NotFound },
        { "read a value of a missing key", [&](Registry& r) { return as_status(r.get_value(Hive::LocalMachine, "Software\\Nope", "v")); }, ErrorCode::NotFound },
        { "list a missing key", [&](Registry& r) { return as_status(r.values(Hive::LocalMachine, "Software\\Nope")); }, ErrorCode::NotFound },
        { "a sub-key index past any table", [&](Registry& r) { return as_status(r.enum_subkey(Hive::LocalMachine, "Software", SIZE_MAX)); }, ErrorCode::NotFound },
        { "a value index past any table", [&](Registry& r) { return as_status(r.enum_value(Hive::LocalMachine, "Software\\There", SIZE_MAX)); }, ErrorCode::NotFound },
        { "delete the machine's root", [](Registry& r) { return r.delete_key(Hive::LocalMachine, "\\"); }, ErrorCode::InvalidArgument },
        { "delete the classes root", [](Registry& r) { return r.delete_key(Hive::ClassesRoot, ""); }, ErrorCode::InvalidArgument },
        { "a key name of 256 bytes", [&](Registry& r) { return r.create_key(Hive::LocalMachine, "Software\\" + long_key); }, ErrorCode::InvalidArgument },
        { "a NUL in a key name", [](Registry& r) { return r.create_key(Hive::LocalMachine, std::string("Soft\0ware", 9)); }, ErrorCode::InvalidArgument },
        { "a NUL in a value name", [](Registry& r) { return r.set_dword(Hive::LocalMachine, "Software", std::string("a\0b", 3), 1); }, ErrorCode::InvalidArgument },
    };
    for (auto& c : cases) {
        auto status = c.call(reg);
        // Stops at the first call that succeeds, as there is then no error to compare.
        ASSERT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(status.error().code, c.code) << c.what << ": " << status.error().message;
    }
    EXPECT_TRUE(reg.create_key(Hive::LocalMachine, "Software\\" + std::string(255, 'k'))) << "255 bytes is the limit";
    // The refused calls left the one existing key alone.
    EXPECT_TRUE(reg.open_key(Hive::LocalMachine, "Software\\There"));
}

TEST_F(RegistryTest, ClassesRootIsTheMachinesSoftwareClasses)
{
    EXPECT_TRUE(reg.open_key(Hive::ClassesRoot, "")) << "the classes root exists on a fresh machine";
    // The machine's installed modules are registered there already.
    auto expected = names_of(reg.subkeys(Hive::ClassesRoot, "").value());
    // Adds a name if it is not registered yet, so the expected list holds no duplicates whatever
    // the fresh machine brings along.
    for (auto name : { ".jpg", "CLSID" }) {
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            expected.push_back(name);
    }
    // Repeats the registry's ordering rule, upper-cased names, to put the added entries where the
    // listing will have them.
    auto upper = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); });

    // Two levels lie below "CLSID", but the listing at the end shows direct sub-keys, so "CLSID"
    // is the one name this adds there.
    const char* clsid = "CLSID\\{1B2C3D4E-0000-1111-2222-333344445555}\\InprocServer32";
    ASSERT_TRUE(reg.set_string(Hive::ClassesRoot, clsid, "", "/opt/kovra/BIN/kovsound.so", Terminator::Included));
    // Written through one hive and read through the other; the ".jpg" key below goes the opposite
    // way. Both have to work, as the two hives name the same keys.
    EXPECT_EQ(reg.get_string(Hive::LocalMachine, std::string("Software\\Classes\\") + clsid, "").value(),
        "/opt/kovra/BIN/kovsound.so");

    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "SOFTWARE\\CLASSES\\.jpg", "Content Type", "image/jpeg", Terminator::Included));
    EXPECT_EQ(reg.get_string(Hive::ClassesRoot, ".JPG", "content type").value(), "image/jpeg");
    EXPECT_EQ(names_of(reg.subkeys(Hive::ClassesRoot, "").value()), expected);
}

TEST_F(RegistryTest, CurrentUserIsItsOwnHive)
{
    ASSERT_TRUE(reg.set_string(Hive::CurrentUser, "Software\\KOVRA\\Tray", "Lang", "de", Terminator::Included));
    EXPECT_EQ(reg.get_string(Hive::CurrentUser, "Software\\KOVRA\\Tray", "Lang").value(), "de");
    // The key exists in the user's hive alone, so a lookup in the machine's hive must not fall
    // through to it.
    EXPECT_EQ(reg.open_key(Hive::LocalMachine, "Software\\KOVRA\\Tray").error().code, ErrorCode::NotFound);

    auto users = machine().state_dir() + "/users";
    // The file is named after the effective user id, so root's hive is users/0.db.
    EXPECT_EQ(registry_database_path(Hive::CurrentUser), users + "/" + std::to_string(::geteuid()) + ".db");
    // The folder is shared between users: they may add a file of their own but not list what is
    // there. The database itself is open to its owner alone.
    EXPECT_EQ(mode_of(users), 01733u);
    EXPECT_EQ(mode_of(registry_database_path(Hive::CurrentUser)), 0600u);
}

TEST_F(RegistryTest, MissingStateIsCreatedOwnerOnly)
{
    // Removes the folder as well as the files, so the next write has to build up the whole state
    // again.
    std::filesystem::remove_all(machine().state_dir());
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\KOVRA", "v", 1));

    EXPECT_EQ(registry_database_path(Hive::LocalMachine), machine().state_dir() + "/registry.db");
    // The folder stays open for searching, so that other users can reach users/ below it, while
    // the machine's database is readable by its owner alone.
    EXPECT_EQ(mode_of(machine().state_dir()), 0755u);
    EXPECT_EQ(mode_of(machine().state_dir() + "/registry.db"), 0600u);
    // Created along with the rest although the write went to the machine's hive, so a user without
    // rights on the state folder finds it ready.
    EXPECT_EQ(mode_of(machine().state_dir() + "/users"), 01733u);
    EXPECT_TRUE(reg.check_integrity(Hive::LocalMachine));
}

TEST_F(RegistryTest, DamagedDatabaseIsReportedAndLeftAsItIs)
{
    auto path = machine().state_dir() + "/registry.db";
    // A run of one letter lacks even the header of a database, so opening it has to fail and
    // cannot pass for an empty registry.
    std::string junk(8192, 'J');
    // Only the database file is damaged: the log of earlier writes goes.
    for (auto suffix : { "-wal", "-shm" })
        ::unlink((path + suffix).c_str());
    {
        // The inner block closes the stream, so the junk has reached the file before the registry
        // is used again.
        std::ofstream out(path, std::ios::binary);
        out << junk;
    }
    ::chmod(path.c_str(), 0600);

    auto status = reg.set_dword(Hive::LocalMachine, "Software\\KOVRA", "v", 1);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, ErrorCode::Io) << status.error().message;
    // Reading has to fail as well, not just writing.
    EXPECT_FALSE(reg.get_value(Hive::LocalMachine, "Software\\KOVRA", "v").ok());

    std::ifstream in(path, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A repair, or a fresh database written over the old file, would show up as a difference here.
    EXPECT_EQ(after, junk);
}

TEST_F(RegistryTest, TransactionKeepsAllOrNothing)
{
    // Both writes succeed before the callback gives its error, so there is something to take back.
    // The caller receives the callback's own error.
    auto failed = reg.transaction(Hive::LocalMachine, [](RegistryBatch& batch) -> Status {
        KOV_TRY(batch.set_dword("Software\\Tx", "a", 1));
        KOV_TRY(batch.set_dword("Software\\Tx\\Sub", "b", 2));
        return make_error(ErrorCode::Io, "changed my mind");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "changed my mind");
    // The key itself is gone too, not just its values, although set_dword had created it on the
    // way.
    EXPECT_EQ(reg.open_key(Hive::LocalMachine, "Software\\Tx").error().code, ErrorCode::NotFound);

    auto done = reg.transaction(Hive::LocalMachine, [](RegistryBatch& batch) -> Status {
        KOV_TRY(batch.set_dword("Software\\Tx", "a", 1));
        KOV_TRY(batch.set_dword("Software\\Tx\\Sub", "b", 2));
        // Deletes a value written two steps earlier in the same batch: a transaction sees its own
        // changes before they are committed.
        return batch.delete_value("Software\\Tx", "a");
    });
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\Tx\\Sub", "b").value(), 2u);
    EXPECT_FALSE(reg.get_value(Hive::LocalMachine, "Software\\Tx", "a").ok());
}

TEST_F(RegistryTest, NestedTransactionFailsAloneAndPlainCallsJoinTheOpenOne)
{
    auto outer = reg.transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        KOV_TRY(batch.set_dword("Software\\Nest", "outer", 1));
        // ClassesRoot is a branch of the machine's hive, so this runs inside the open transaction
        // and not beside it.
        auto inner = reg.transaction(Hive::ClassesRoot, [](RegistryBatch& classes) -> Status {
            KOV_TRY(classes.set_dword("Inner", "v", 2));
            // Takes back "Inner" and nothing else; the outer callback carries on and commits its
            // own writes.
            return make_error(ErrorCode::Io, "inner fails");
        });
        EXPECT_FALSE(inner.ok());
        // A plain call on this thread sees and joins the open transaction.
        EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\Nest", "outer").value(), 1u);
        // Goes through reg instead of batch and still belongs to the outer transaction, whose
        // result it also becomes.
        return reg.set_dword(Hive::LocalMachine, "Software\\Nest", "joined", 3);
    });
    ASSERT_TRUE(outer.ok()) << outer.error().message;
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\Nest", "joined").value(), 3u);
    EXPECT_EQ(reg.open_key(Hive::ClassesRoot, "Inner").error().code, ErrorCode::NotFound);

    // The other side of joining: the plain call reports success, but its value disappears when the
    // transaction around it fails.
    auto rolled_back = reg.transaction(Hive::LocalMachine, [&](RegistryBatch&) -> Status {
        KOV_TRY(reg.set_dword(Hive::LocalMachine, "Software\\Nest", "lost", 4));
        return make_error(ErrorCode::Io, "outer fails");
    });
    EXPECT_FALSE(rolled_back.ok());
    EXPECT_FALSE(reg.get_value(Hive::LocalMachine, "Software\\Nest", "lost").ok());
}

TEST_F(RegistryTest, ThreadsOfOneProcessTakeTurns)
{
    constexpr int kThreads = 4;
    constexpr int kIncrements = 100;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                // Reading and writing have to share one transaction. As two separate calls, two
                // threads could both read 7 and both write 8, losing an increment.
                auto status = reg.transaction(Hive::LocalMachine, [](RegistryBatch& batch) -> Status {
                    auto count = batch.get_dword("Software\\Count", "n");
                    // The first round finds no value yet and counts from 0.
                    return batch.set_dword("Software\\Count", "n", count.value_or(0) + 1);
                });
                // Workers count their failures in an atomic, and the main thread checks the sum
                // once they have all been joined.
                if (!status)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads with 100 increments each have to end at exactly 400; a lower number means lost
    // updates.
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\Count", "n").value(), uint32_t(kThreads * kIncrements));
}

TEST_F(RegistryTest, DatabaseDescriptorsCloseOnExec)
{
    // Writing to both hives makes sure that both databases are open when the descriptors are
    // listed.
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\Fd", "v", 1));
    ASSERT_TRUE(reg.set_dword(Hive::CurrentUser, "Software\\Fd", "v", 1));

    int seen = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Passing an error code keeps an entry that cannot be resolved from throwing; it is
        // skipped below.
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // Leaves out descriptors that have nothing to do with the registry, such as the standard
        // streams.
        if (ec || target.rfind(machine().state_dir(), 0) != 0)
            continue;
        ++seen;
        // Entries in /proc/self/fd are named by their descriptor number.
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    // Without this count the loop would also pass if it had matched no descriptor at all.
    EXPECT_GE(seen, 4) << "both databases and their logs are open";
}

TEST_F(RegistryTest, ForkedChildOpensItsOwnConnection)
{
    // Opens the parent's connection before the fork, so the child starts with an inherited one
    // that it must not use.
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\Fork", "parent", 1));

    // The one test that goes on in a forked copy: that is the case under test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and leaves by _exit, so the test framework's
    // clean-up and buffered output do not run a second time.
    if (child == 0) {
        auto& r = registry();
        // Covers both directions: the child can write, and it sees what the parent stored before
        // the fork.
        bool ok = r.set_dword(Hive::LocalMachine, "Software\\Fork", "child", 2).ok()
            && r.get_dword(Hive::LocalMachine, "Software\\Fork", "parent").value_or(0) == 1;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting first makes sure that the child's write is finished when the parent looks for it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\Fork", "child").value_or(0), 2u);
    // The parent's own connection has to stay usable after the child has opened one and exited.
    EXPECT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\Fork", "parent", 3));
    EXPECT_TRUE(reg.check_integrity(Hive::LocalMachine));
}

TEST_F(RegistryTest, ForkedChildCannotGoOnWithItsParentsTransaction)
{
    auto status = reg.transaction(Hive::LocalMachine, [&](RegistryBatch& batch) -> Status {
        // Puts the transaction to use before the fork, so the child inherits one with a write
        // pending.
        KOV_TRY(batch.set_dword("Software\\Fork", "before", 1));
        pid_t child = ::fork();
        if (child == 0) {
            // It holds none of the parent's locks: writing would damage the database.
            bool refused = !batch.set_dword("Software\\Fork", "child", 2).ok();
            ::_exit(refused ? 0 : 1);
        }
        int child_status = 0;
        // The parent waits inside its callback, so the child makes its attempt while the
        // transaction is still open.
        EXPECT_EQ(::waitpid(child, &child_status, 0), child);
        EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
        // The parent can go on writing afterwards; the child's refusal and exit have not ended its
        // transaction.
        return batch.set_dword("Software\\Fork", "after", 3);
    });
    ASSERT_TRUE(status.ok()) << status.error().message;
    // "child" is missing from the list, so the refused write left no trace, while the writes on
    // both sides of the fork were committed together.
    EXPECT_EQ(names_of(reg.values(Hive::LocalMachine, "Software\\Fork").value()),
        (std::vector<std::string> { "before", "after" }));
    EXPECT_TRUE(reg.check_integrity(Hive::LocalMachine));
}
