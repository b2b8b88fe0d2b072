/*
 * Tests the settings records for FTP upload, the web server, web users and the info message. Each
 * is stored as one fixed-size block, and the tests read that block back and check fields at
 * literal byte offsets, so moving a field fails here even if the class still agrees with itself.
 * The FTP and web server objects store their defaults when constructed without a record and keep a
 * record that exists. Web users are loaded and saved by number under three-digit keys, and info
 * settings go through free functions with a store passed in.
 */
#include "foundation/ftp_settings.h"
#include "foundation/http_server_settings.h"
#include "foundation/info_settings.h"
#include "foundation/server_user_settings.h"
#include "foundation/tests/record_test_support.h"
#include "foundation/tests/store_test_support.h"
#include "platform/computer_name.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>
#include <set>

using namespace kov;
using kov::testing::int_at;
using kov::testing::stored_record;
using kov::testing::text_at;

namespace {

class SharedRecordsTest : public kov::testing::MachineTest { };

bool is_base36_name(const std::string& name)
{
    // Exactly eight characters from 0-9 and a-z; capitals are rejected.
    if (name.size() != 8)
        return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

} // namespace

TEST_F(SharedRecordsTest, AFreshFtpRecordIsSavedWithFiveFolderNamesAndASecondConstructionKeepsThem)
{
    std::vector<std::string> first;
    {
        FtpSettings ftp;
        for (int i = 0; i < 5; ++i)
            first.push_back(ftp.GetDirectoryName(i));
    }
    // The size is asserted before the offsets are used, because a missing or short record would
    // make the reads below run past its end.
    const auto bytes = stored_record("COMM\\FTP", "Binary1", 1140);
    ASSERT_EQ(bytes.size(), 1140u);
    std::set<std::string> distinct;
    // Five name fields of 24 bytes follow each other from 852: 852, 876, 900, 924 and 948. An
    // eight-character name leaves the rest of its field free.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(is_base36_name(text_at(bytes, 852 + 24 * i, 24))) << text_at(bytes, 852 + 24 * i, 24);
        EXPECT_EQ(text_at(bytes, 852 + 24 * i, 24), first[i]);
        distinct.insert(first[i]);
    }
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(int_at(bytes, 260), 0) << "FTP off";
    EXPECT_EQ(int_at(bytes, 264), 21);
    EXPECT_EQ(int_at(bytes, 1112), 1) << "binary";
    EXPECT_EQ(int_at(bytes, 1116), 0) << "passive";
    EXPECT_EQ(int_at(bytes, 1120), 1) << "alarm page";
    EXPECT_EQ(int_at(bytes, 1124), 0);
    EXPECT_EQ(int_at(bytes, 1128), 1) << "history page";
    EXPECT_EQ(int_at(bytes, 1132), 0);
    EXPECT_EQ(int_at(bytes, 1136), 100);
    EXPECT_TRUE(text_at(bytes, 0, 260).starts_with("ftp://"));
    EXPECT_TRUE(text_at(bytes, 332, 260).ends_with(".invalid")) << "a placeholder that points nowhere";

    // The names are made once and then kept; a construction that made new ones would change the
    // folders in use.
    FtpSettings again;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(again.GetDirectoryName(i), first[i]);
}

TEST_F(SharedRecordsTest, FtpFieldsAreSavedAtTheirOffsets)
{
    FtpSettings ftp;
    ftp.SetServerAddress("ftp://upload.example.invalid/web");
    ftp.SetEnabled(true);
    ftp.SetPort(2121);
    ftp.SetUserName("uploader");
    ftp.SetPassword("secret");
    ftp.SetHomePage("www.example.invalid/site/");
    // Index 3 is a middle slot, so a wrong start or a wrong field width would both show at 852 +
    // 72 = 924.
    ftp.SetDirectoryName(3, "abcdefgh");
    ftp.SetBinary(false);
    ftp.SetPassive(true);
    ftp.SetAlarmPageEnabled(false);
    ftp.SetUploadThroughServer(true);
    ftp.SetHistoryPageEnabled(false);
    ftp.Save();

    const auto bytes = stored_record("COMM\\FTP", "Binary1", 1140);
    ASSERT_EQ(bytes.size(), 1140u);
    EXPECT_EQ(text_at(bytes, 0, 260), "ftp://upload.example.invalid/web");
    EXPECT_EQ(int_at(bytes, 260), 1);
    EXPECT_EQ(int_at(bytes, 264), 2121);
    EXPECT_EQ(text_at(bytes, 268, 32), "uploader");
    EXPECT_EQ(text_at(bytes, 300, 32), "secret");
    EXPECT_EQ(text_at(bytes, 332, 260), "www.example.invalid/site/");
    EXPECT_EQ(text_at(bytes, 852 + 3 * 24, 24), "abcdefgh");
    EXPECT_EQ(int_at(bytes, 1112), 0);
    EXPECT_EQ(int_at(bytes, 1116), 1);
    EXPECT_EQ(int_at(bytes, 1120), 0);
    EXPECT_EQ(int_at(bytes, 1124), 1);
    EXPECT_EQ(int_at(bytes, 1128), 0);

    // A new object has to take its values from the stored record, which checks the loading side of
    // the same fields.
    FtpSettings reloaded;
    EXPECT_TRUE(reloaded.IsEnabled());
    EXPECT_EQ(reloaded.GetHomePage(), "www.example.invalid/site/");
    EXPECT_EQ(reloaded.GetDirectoryName(3), "abcdefgh");
    // Valid indexes are 0 to 4; one past the end gives an empty text and does not read the field
    // that follows.
    EXPECT_EQ(reloaded.GetDirectoryName(5), "");
}

TEST_F(SharedRecordsTest, MakingNewFolderNamesReplacesAllFiveAndSavesThem)
{
    FtpSettings ftp;
    const std::string before = ftp.GetDirectoryName(0);
    // No Save call follows: making the names also stores them, which the reloaded object below
    // confirms.
    ftp.MakeDirectoryNames();
    EXPECT_NE(ftp.GetDirectoryName(0), before);
    FtpSettings reloaded;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reloaded.GetDirectoryName(i), ftp.GetDirectoryName(i));
}

TEST_F(SharedRecordsTest, AFreshWebServerRecordIsSavedWithItsDefaults)
{
    HttpServerSettings http;
    // Read while the object still exists, so it is the constructor, and not the destructor, that
    // stored the defaults.
    const auto bytes = stored_record("COMM\\HTTPSVR", "Binary1", 616);
    ASSERT_EQ(bytes.size(), 616u);
    EXPECT_EQ(int_at(bytes, 0), 16080);
    EXPECT_EQ(int_at(bytes, 4), 0) << "computer name";
    EXPECT_EQ(int_at(bytes, 8), 1) << "hits logged";
    EXPECT_EQ(int_at(bytes, 12), 0);
    EXPECT_EQ(int_at(bytes, 16), 1) << "enabled";
    EXPECT_EQ(int_at(bytes, 20), 0);
    EXPECT_EQ(int_at(bytes, 544), 2) << "run hours";
    EXPECT_EQ(int_at(bytes, 548), 0) << "run mode";
    EXPECT_EQ(int_at(bytes, 552), 0);
    EXPECT_EQ(int_at(bytes, 556), 1);
    EXPECT_EQ(int_at(bytes, 560), 2) << "password expiry hours";
    EXPECT_EQ(text_at(bytes, 564, 10), "");
    EXPECT_EQ(text_at(bytes, 574, 10), "");
    // The last 32 bytes, 584 to 615, belong to no field checked here and must be stored as zeros,
    // not as leftover memory.
    for (size_t offset = 584; offset < 616; ++offset)
        EXPECT_EQ(bytes[offset], 0) << offset;
}

TEST_F(SharedRecordsTest, WebServerFieldsAreSavedAtTheirOffsetsAndLongTextsAreCutAndTerminated)
{
    HttpServerSettings http;
    http.SetPort(8081);
    http.SetNameMode(1);
    http.SetLogHits(0);
    http.SetFolderListing(1);
    http.SetEnabled(0);
    http.SetDisplayIcons(1);
    http.SetDnsName("camera.example.invalid");
    http.SetRunHours(7);
    http.SetRunMode(2);
    http.SetRandomUserMode(1);
    http.SetPasswordExpiryHours(5);
    // The field holds 10 bytes, so nine characters are kept and the tenth byte stays zero: the
    // text is cut to "a-name-mu".
    http.SetRandomUserName("a-name-much-longer-than-nine");
    http.SetRandomPassword("pw");
    http.Save();

    const auto bytes = stored_record("COMM\\HTTPSVR", "Binary1", 616);
    ASSERT_EQ(bytes.size(), 616u);
    EXPECT_EQ(int_at(bytes, 0), 8081);
    EXPECT_EQ(int_at(bytes, 4), 1);
    EXPECT_EQ(int_at(bytes, 8), 0);
    EXPECT_EQ(int_at(bytes, 12), 1);
    EXPECT_EQ(int_at(bytes, 16), 0);
    EXPECT_EQ(int_at(bytes, 20), 1);
    EXPECT_EQ(text_at(bytes, 24, 128), "camera.example.invalid");
    EXPECT_EQ(int_at(bytes, 544), 7);
    EXPECT_EQ(int_at(bytes, 548), 2);
    EXPECT_EQ(int_at(bytes, 552), 1);
    EXPECT_EQ(int_at(bytes, 560), 5);
    EXPECT_EQ(text_at(bytes, 564, 10), "a-name-mu");
    EXPECT_EQ(bytes[573], 0) << "the name field stays terminated";
    EXPECT_EQ(text_at(bytes, 574, 10), "pw");

    HttpServerSettings reloaded;
    EXPECT_EQ(reloaded.GetPort(), 8081) << "a second construction keeps the saved record";
    EXPECT_EQ(reloaded.GetRandomUserName(), "a-name-mu");
}

// The constructor saves only a record that was missing: an editor's save made
// after another object was constructed is never undone by a later construction.
TEST_F(SharedRecordsTest, ConstructingTheWebServerRecordNeverOverwritesAStoredOne)
{
    // The first construction stores the defaults and the second finds them, so by the time the
    // editor saves there is a record that a careless constructor could overwrite.
    HttpServerSettings reader;
    HttpServerSettings editor;
    editor.SetRunMode(1);
    editor.Save();
    HttpServerSettings later;
    EXPECT_EQ(later.GetRunMode(), 1);
    EXPECT_EQ(int_at(stored_record("COMM\\HTTPSVR", "Binary1", 616), 548), 1);
}

TEST_F(SharedRecordsTest, TheHostNameFollowsTheNameMode)
{
    HttpServerSettings http;
    // Nothing is saved in this test: HostName works from the object's current fields, so a new
    // mode takes effect at once.
    http.SetDnsName("fixed.example.invalid");
    struct Case {
        int32_t mode;
        std::string expected;
    };
    // Mode 0 gives the computer's name and mode 1 the fixed DNS name. Mode 2 gives an empty text,
    // so callers must be ready for a host without a name.
    for (const Case& c : { Case { 0, platform::computer_name() }, Case { 1, "fixed.example.invalid" }, Case { 2, "" } }) {
        http.SetNameMode(c.mode);
        EXPECT_EQ(http.HostName(), c.expected) << c.mode;
    }
    // If the computer name were empty, mode 0 could not be told from mode 2 and the first case
    // would prove little.
    EXPECT_FALSE(platform::computer_name().empty());
}

TEST_F(SharedRecordsTest, WebUserFieldsAreSavedAtTheirOffsetsUnderThreeDigits)
{
    ServerUserSettings user;
    user.SetName("alice");
    user.SetEnabled(true);
    // Forty characters for a 32-byte field: 31 are kept and the zero goes to offset 36 + 31 = 67.
    user.SetPassword("0123456789012345678901234567890123456789");
    user.SetMaySwitchAlarm(true);
    // The user's number is not part of the record; it is used for the key, where 4 becomes "004".
    user.Save(4);

    const auto bytes = stored_record("SVRUSER\\004", "Binary1", 192);
    ASSERT_EQ(bytes.size(), 192u);
    EXPECT_EQ(text_at(bytes, 0, 32), "alice");
    EXPECT_EQ(int_at(bytes, 32), 1);
    EXPECT_EQ(text_at(bytes, 36, 32), "0123456789012345678901234567890");
    EXPECT_EQ(bytes[67], 0);
    EXPECT_EQ(int_at(bytes, 68), 1);
    for (size_t offset = 72; offset < 192; ++offset)
        EXPECT_EQ(bytes[offset], 0) << "a new user is zero-filled: " << offset;
}

TEST_F(SharedRecordsTest, AMissingWebUserLeavesAnEmptyDisabledUser)
{
    ServerUserSettings user;
    // A failed load is reported by the result alone, and the object stays usable as an empty,
    // disabled user.
    EXPECT_FALSE(user.Load(9));
    EXPECT_EQ(user.GetName(), "");
    EXPECT_EQ(user.GetPassword(), "");
    EXPECT_FALSE(user.IsEnabled());
    EXPECT_FALSE(user.GetMaySwitchAlarm());
}

TEST_F(SharedRecordsTest, AWebUserUnderTheOldPlainNumberMovesToItsThreeDigitName)
{
    {
        ServerUserSettings old_user;
        old_user.SetName("bob");
        old_user.SetEnabled(true);
        old_user.SetPassword("pw");
        SettingsStore store;
        // Written through the store directly, since Save would use the three-digit name and there
        // would be nothing to move.
        store.WriteValue("SVRUSER\\3", "Binary1", record_bytes(old_user.record()), KeySetMode::Installation);
    }
    ServerUserSettings user;
    // Load finds the record under "3", stores it under "003" and removes the old one, so a read
    // may also write to the registry.
    ASSERT_TRUE(user.Load(3));
    EXPECT_EQ(user.GetName(), "bob");
    EXPECT_TRUE(user.IsEnabled());
    EXPECT_EQ(text_at(stored_record("SVRUSER\\003", "Binary1", 192), 0, 32), "bob");
    EXPECT_FALSE(kov::testing::value_exists("SVRUSER\\3", "Binary1"));

    SettingsStore store;
    std::vector<std::string> names;
    std::string name;
    platform::SystemTime written;
    // Listing the sub-keys goes further than the check above: the old key itself must be gone, not
    // just its value, or the user would be listed twice.
    for (size_t i = 0; store.EnumSettingsSubkey("SVRUSER", i, name, written); ++i)
        names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string> { "003" });
}

TEST_F(SharedRecordsTest, InfoFieldsAreSavedAtTheirOffsetsAndAMissingRecordIsAllZero)
{
    SettingsStore store;
    // Unlike the FTP and web server objects, a missing info record loads as zeros and not as
    // defaults; default_info_settings is a separate call.
    const InfoSettings missing = load_info_settings(store);
    const auto zero = record_bytes(missing);
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](uint8_t b) { return b == 0; }));

    InfoSettings info = default_info_settings();
    info.SendEnabled = 1;
    set_text_field(info.AlarmPhone, "112");
    set_text_field(info.FirstKeyHolderPhone, "0101");
    set_text_field(info.SecondKeyHolderPhone, "0202");
    set_text_field(info.GuardedObjectPhone, "0303");
    // The line break is part of the text and must come back unchanged as two characters.
    set_text_field(info.GuardedObjectAddress, "Main street 1\r\nTown");
    info.IncludeAlarmState = 1;
    info.IncludeLastAlarms = 1;
    save_info_settings(store, info);

    // The offsets leave no gaps: 4 bytes for the switch, four phone fields of 32 up to 132, an
    // address of 260 up to 392, and two flags that end at 400.
    const auto bytes = stored_record("INFO", "Binary1", 400);
    ASSERT_EQ(bytes.size(), 400u);
    EXPECT_EQ(int_at(bytes, 0), 1);
    EXPECT_EQ(text_at(bytes, 4, 32), "112");
    EXPECT_EQ(text_at(bytes, 36, 32), "0101");
    EXPECT_EQ(text_at(bytes, 68, 32), "0202");
    EXPECT_EQ(text_at(bytes, 100, 32), "0303");
    EXPECT_EQ(text_at(bytes, 132, 260), "Main street 1\r\nTown");
    EXPECT_EQ(int_at(bytes, 392), 1);
    EXPECT_EQ(int_at(bytes, 396), 1);
}
