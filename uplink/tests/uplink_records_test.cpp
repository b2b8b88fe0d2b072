/*
 * Checks how the uplink settings records lie in the settings store, byte by byte. A typical test
 * fills a settings object, lets it save, then fetches the record with stored_record and compares
 * texts and numbers at fixed offsets, so a moved or resized field shows up at once. Other tests
 * follow the loading side: defaults on an empty machine, renamed recipient records, and server
 * names read from registry values of different types. What passes between settings objects inside
 * a test goes through the store.
 */
#include "foundation/http_server_settings.h"
#include "foundation/tests/record_test_support.h"
#include "foundation/tests/store_test_support.h"
#include "platform/registry.h"
#include "platform/shared_file.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"
#include "uplink/configured_servers.h"
#include "uplink/picture_index.h"
#include "uplink/recipient_settings.h"
#include "uplink/server_list_settings.h"
#include "uplink/smtp_settings.h"
#include "uplink/update_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kov;
using kov::testing::int_at;
using kov::testing::raw_value;
using kov::testing::stored_record;
using kov::testing::text_at;

namespace {

// Adds nothing to the machine fixture. The tests count on starting with no stored records.
class UplinkRecordsTest : public kov::testing::MachineTest { };

} // namespace

TEST_F(UplinkRecordsTest, AFreshSmtpRecordIsStoredWithItsDefaults)
{
    // No Save is called here, so the record read next can only come from the constructor.
    SmtpSettings smtp;
    const auto bytes = stored_record("COMM\\SMTP", "Binary1", 352);
    ASSERT_EQ(bytes.size(), 352u) << "a construction on an empty machine writes the record";
    EXPECT_TRUE(text_at(bytes, 0, 40).ends_with("example.invalid")) << text_at(bytes, 0, 40);
    EXPECT_NE(text_at(bytes, 0, 40).find('@'), std::string::npos);
    EXPECT_EQ(int_at(bytes, 40), 0) << "no authentication";
    EXPECT_EQ(int_at(bytes, 44), 25);
    EXPECT_EQ(int_at(bytes, 48), 1) << "dial before sending";
    EXPECT_EQ(text_at(bytes, 132, 40), "YourName");
    EXPECT_EQ(text_at(bytes, 252, 40), "Western European (ISO)");
    EXPECT_EQ(text_at(bytes, 292, 40), "iso-8859-1");
    EXPECT_EQ(int_at(bytes, 332), 1);
    EXPECT_EQ(int_at(bytes, 336), 0);
    EXPECT_EQ(int_at(bytes, 340), 3) << "high priority";
    EXPECT_EQ(int_at(bytes, 344), 0);
    EXPECT_EQ(int_at(bytes, 348), 1) << "mail through the central server";
}

TEST_F(UplinkRecordsTest, SmtpFieldsAreSavedAtTheirOffsetsAndLongTextsAreCutAndTerminated)
{
    SmtpSettings smtp;
    smtp.SetSenderAddress("owner@mail.example.invalid");
    smtp.SetAuthMethod(2);
    smtp.SetPort(587);
    smtp.SetAutoConnect(false);
    smtp.SetBindAddress("192.0.2.7");
    smtp.SetHost("smtp.example.invalid");
    // 60 characters go into a 40-byte field to force the cut: 39 stay and the last byte is the
    // terminator.
    smtp.SetSenderName(std::string(60, 'N'));
    smtp.SetUserName("owner");
    smtp.SetPassword("hunter2");
    smtp.SetEncodingName("Central European (ISO)");
    smtp.SetCharset("iso-8859-2");
    smtp.SetMimeEncoded(false);
    smtp.SetHtmlMessages(true);
    smtp.SetPriority(1);
    smtp.SetMailViaServer(false);
    smtp.Save();

    const auto bytes = stored_record("COMM\\SMTP", "Binary1", 352);
    ASSERT_EQ(bytes.size(), 352u);
    // The record is one text of 40 bytes, three 4-byte numbers at 40, 44 and 48, seven texts of 40
    // bytes from 52 on (52 + 7 * 40 = 332), and five numbers from 332 to 351, which makes the 352
    // bytes asked for.
    EXPECT_EQ(text_at(bytes, 0, 40), "owner@mail.example.invalid");
    EXPECT_EQ(int_at(bytes, 40), 2);
    EXPECT_EQ(int_at(bytes, 44), 587);
    EXPECT_EQ(int_at(bytes, 48), 0);
    EXPECT_EQ(text_at(bytes, 52, 40), "192.0.2.7");
    EXPECT_EQ(text_at(bytes, 92, 40), "smtp.example.invalid");
    EXPECT_EQ(text_at(bytes, 132, 40), std::string(39, 'N'));
    // The field starts at 132, so its 40th byte is 132 + 39 = 171. Without a terminator there the
    // name would run on into the user name at 172.
    EXPECT_EQ(bytes[171], 0) << "the cut name is terminated inside its field";
    EXPECT_EQ(text_at(bytes, 172, 40), "owner");
    EXPECT_EQ(text_at(bytes, 212, 40), "hunter2");
    EXPECT_EQ(text_at(bytes, 252, 40), "Central European (ISO)");
    EXPECT_EQ(text_at(bytes, 292, 40), "iso-8859-2");
    EXPECT_EQ(int_at(bytes, 332), 0);
    EXPECT_EQ(int_at(bytes, 336), 1);
    EXPECT_EQ(int_at(bytes, 340), 1);
    EXPECT_EQ(int_at(bytes, 348), 0);
    // The password is stored in the record, but saving it must leave no trace of it in the error
    // log.
    EXPECT_EQ(kov::testing::error_log_text().find("hunter2"), std::string::npos);
}

TEST_F(UplinkRecordsTest, AConstructionOnAPopulatedMachineWritesNothing)
{
    {
        // The inner block destroys both writers before the objects under test are built, so the
        // values seen later can have come only from the store.
        SmtpSettings smtp;
        smtp.SetHost("saved.example.invalid");
        smtp.Save();
        ServerListSettings servers;
        servers.SetAddress(0, "saved.example.invalid/page.asp");
        // This setter saves the list by itself, so it has to follow SetAddress; no separate Save
        // is called for the servers.
        servers.SetNoPictureUpload(true);
    }
    // Sealing draws fresh filler, so any write would change the stored bytes.
    const auto smtp_before = raw_value("COMM\\SMTP", "Binary1");
    const auto servers_before = raw_value("COMM\\HTTP", "Binary1");

    SmtpSettings smtp;
    ServerListSettings servers;
    EXPECT_EQ(smtp.GetHost(), "saved.example.invalid");
    EXPECT_EQ(servers.GetAddress(0), "saved.example.invalid/page.asp");
    EXPECT_TRUE(servers.GetNoPictureUpload());
    EXPECT_EQ(raw_value("COMM\\SMTP", "Binary1"), smtp_before);
    EXPECT_EQ(raw_value("COMM\\HTTP", "Binary1"), servers_before);
}

TEST_F(UplinkRecordsTest, AnSmtpSaveOfAnotherObjectIsNeverUndoneByALaterConstruction)
{
    SmtpSettings dialog;
    // engine_first loads before the dialog saves and so still holds the defaults while the newer
    // record is stored. Neither it nor the objects built later may put those defaults back.
    SmtpSettings engine_first;
    dialog.SetMailViaServer(false);
    dialog.SetHost("owner.example.invalid");
    dialog.Save();
    // A construction that wrote its defaults without looking would show up here as mail going
    // through the server again, since the default is 1.
    SmtpSettings engine_again;
    EXPECT_FALSE(engine_again.GetMailViaServer());
    SmtpSettings reader;
    EXPECT_EQ(reader.GetHost(), "owner.example.invalid");
}

TEST_F(UplinkRecordsTest, WriteIfMissingStoresOnlyWhereNothingIsStored)
{
    SettingsStore store;
    std::vector<uint8_t> first(40, 'a');
    std::vector<uint8_t> second(40, 'b');
    EXPECT_TRUE(store.write_value_if_missing("TEST\\ONCE", "Binary1", first, KeySetMode::Installation));
    const auto stored = raw_value("TEST\\ONCE", "Binary1");
    // The record another process saved after our load survives our defaults.
    EXPECT_FALSE(store.write_value_if_missing("TEST\\ONCE", "Binary1", second, KeySetMode::Installation));
    EXPECT_EQ(raw_value("TEST\\ONCE", "Binary1"), stored);
    std::vector<uint8_t> read(40);
    EXPECT_EQ(store.ReadValue("TEST\\ONCE", "Binary1", read, KeySetMode::Installation), 40u);
    EXPECT_EQ(read, first);
}

TEST_F(UplinkRecordsTest, AFreshServerListIsStoredWithFourPlaceholderAddresses)
{
    ServerListSettings servers;
    const auto bytes = stored_record("COMM\\HTTP", "Binary1", 1040);
    ASSERT_EQ(bytes.size(), 1040u);
    for (size_t offset : { 0, 260, 520, 780 }) {
        // The fourth address has 256 bytes instead of 260, because the number at 1036 follows it:
        // 780 + 256 = 1036, and 1036 + 4 = 1040.
        const std::string address = text_at(bytes, offset, offset == 780 ? 256 : 260);
        EXPECT_NE(address.find(".example.invalid/"), std::string::npos) << address;
        EXPECT_TRUE(address.ends_with(".asp")) << address;
        EXPECT_EQ(address.find("://"), std::string::npos) << "stored without a scheme";
    }
    EXPECT_EQ(int_at(bytes, 1036), 0);
    // An index outside 0 to 3 gives the first address. The last check shows that the first and
    // fourth addresses differ; if all were alike, the two equalities would prove nothing.
    EXPECT_EQ(servers.GetAddress(-1), servers.GetAddress(0));
    EXPECT_EQ(servers.GetAddress(4), servers.GetAddress(0));
    EXPECT_NE(servers.GetAddress(3), servers.GetAddress(0));
}

TEST_F(UplinkRecordsTest, ServerListFieldsAreSavedAtTheirOffsets)
{
    ServerListSettings servers;
    servers.SetAddress(0, "a.example.invalid/a.asp");
    servers.SetAddress(1, "b.example.invalid/b.asp");
    servers.SetAddress(2, "c.example.invalid/c.asp");
    servers.SetAddress(3, std::string(300, 'd'));
    servers.SetNoPictureUpload(true); // saves at once

    const auto bytes = stored_record("COMM\\HTTP", "Binary1", 1040);
    ASSERT_EQ(bytes.size(), 1040u);
    EXPECT_EQ(text_at(bytes, 0, 260), "a.example.invalid/a.asp");
    EXPECT_EQ(text_at(bytes, 260, 260), "b.example.invalid/b.asp");
    EXPECT_EQ(text_at(bytes, 520, 260), "c.example.invalid/c.asp");
    // 300 characters were set; the 256-byte field keeps 255 and a terminator, so the flag at 1036
    // stays untouched.
    EXPECT_EQ(text_at(bytes, 780, 256), std::string(255, 'd'));
    EXPECT_EQ(int_at(bytes, 1036), 1);
}

TEST_F(UplinkRecordsTest, RecipientsAreSavedAtTheirOffsetsUnderThreeDigitNames)
{
    EmailSettings email;
    // The escape \xfc is one byte, the u with umlaut in ISO-8859-1. The name must come back with
    // that single byte, not with a two-byte UTF-8 sequence.
    email.SetName("J\xfcrgen");
    email.SetEnabled(false);
    email.SetAddress("juergen@example.invalid");
    email.SetAttachPictures(true);
    email.Save(12);
    SmsSettings sms;
    sms.SetName("Night guard");
    sms.SetPhoneNumber("+49 170 0000000");
    sms.Save(4);

    const auto mail_bytes = stored_record("EMAIL\\012", "Binary1", 80);
    ASSERT_EQ(mail_bytes.size(), 80u);
    EXPECT_EQ(text_at(mail_bytes, 0, 32), "J\xfcrgen");
    EXPECT_EQ(int_at(mail_bytes, 32), 0);
    EXPECT_EQ(text_at(mail_bytes, 36, 40), "juergen@example.invalid");
    EXPECT_EQ(int_at(mail_bytes, 76), 1);
    const auto sms_bytes = stored_record("SMS\\004", "Binary1", 76);
    ASSERT_EQ(sms_bytes.size(), 76u);
    EXPECT_EQ(text_at(sms_bytes, 0, 32), "Night guard");
    EXPECT_EQ(int_at(sms_bytes, 32), 1) << "enabled by default";
    EXPECT_EQ(text_at(sms_bytes, 36, 40), "+49 170 0000000");
}

TEST_F(UplinkRecordsTest, RecipientsStoredUnderThePlainNumberMoveToTheirThreeDigitName)
{
    SettingsStore store;
    {
        EmailSettings old_mail;
        old_mail.SetAddress("old@example.invalid");
        // Written through the store directly, since Save would use the three-digit name and leave
        // nothing to migrate.
        store.WriteValue("EMAIL\\3", "Binary1", record_bytes(old_mail.record()), KeySetMode::Installation);
        SmsSettings old_sms;
        old_sms.SetPhoneNumber("0170 7");
        store.WriteValue("SMS\\7", "Binary1", record_bytes(old_sms.record()), KeySetMode::Installation);
    }
    EmailSettings mail;
    // Nothing is stored under EMAIL\003, so Load takes the record from EMAIL\3 and moves it. The
    // checks below want both halves of the move: the new name holds the record and the old one is
    // gone.
    EXPECT_EQ(mail.Load(3), NumberedLoad::Migrated);
    EXPECT_EQ(mail.GetAddress(), "old@example.invalid");
    SmsSettings sms;
    EXPECT_EQ(sms.Load(7), NumberedLoad::Migrated);
    EXPECT_EQ(sms.GetPhoneNumber(), "0170 7");

    EXPECT_EQ(text_at(stored_record("EMAIL\\003", "Binary1", 80), 36, 40), "old@example.invalid");
    EXPECT_EQ(text_at(stored_record("SMS\\007", "Binary1", 76), 36, 40), "0170 7");
    EXPECT_FALSE(kov::testing::value_exists("EMAIL\\3", "Binary1"));
    EXPECT_FALSE(kov::testing::value_exists("SMS\\7", "Binary1"));

    EmailSettings missing;
    missing.SetName("kept");
    // Nothing is stored for 9, and a load that finds nothing must leave the object's fields as
    // they were.
    EXPECT_EQ(missing.Load(9), NumberedLoad::Missing);
    EXPECT_EQ(missing.GetName(), "kept");
}

TEST_F(UplinkRecordsTest, TheReadOnlyRecordsKeepTheirDefaultsAndWriteNothing)
{
    {
        HttpServerSettings web;
        // The dynamic-IP record takes its starting port from the web server's saved record, so
        // this has to be stored before that object is built.
        web.SetPort(18080);
        web.Save();
    }
    DynamicIpRecord dynamic_ip;
    EXPECT_EQ(dynamic_ip.GetWebPort(), 18080);
    EXPECT_EQ(dynamic_ip.GetText(0), "");
    UpdateRecord update;
    EXPECT_EQ(text_field(update.record().Text1), ".");
    EXPECT_EQ(text_field(update.record().Text2), ".");
    EXPECT_EQ(update.record().Value2, 1);
    EXPECT_GE(update.record().Time.year, 2020);
    EXPECT_FALSE(kov::testing::value_exists("DYNIP", "Binary1"));
    EXPECT_FALSE(kov::testing::value_exists("UpDate", "Binary1"));

    // A stored update record of 812 bytes is read whole.
    UpdateFields stored {};
    set_text_field(stored.Text0, "from the store");
    stored.Value0 = 7;
    SettingsStore().WriteValue("UpDate", "Binary1", record_bytes(stored), KeySetMode::Installation);
    UpdateRecord loaded;
    EXPECT_EQ(text_field(loaded.record().Text0), "from the store");
    EXPECT_EQ(loaded.record().Value0, 7);
}

TEST_F(UplinkRecordsTest, TheConfiguredServersAreReadWhateverTheirStoredType)
{
    EXPECT_TRUE(configured_update_server().ends_with(".example.invalid"));
    EXPECT_TRUE(configured_ftp_test_server().ends_with(".example.invalid"));

    auto& registry = platform::registry();
    const std::string http_key = "Software\\KOVRA\\COMM\\HTTP";
    const std::string ftp_key = "Software\\KOVRA\\COMM\\FTP";
    // The terminating zero is stored as part of the string and must not show up in the returned
    // name.
    ASSERT_TRUE(registry.set_string(platform::Hive::LocalMachine, http_key, "UpdateServer", "127.0.0.1:8081",
        platform::Terminator::Included));
    EXPECT_EQ(configured_update_server(), "127.0.0.1:8081");

    // What a settings import writes back: the same bytes as REG_BINARY.
    const std::string binary = "127.0.0.1:2121";
    std::vector<uint8_t> bytes(binary.begin(), binary.end());
    bytes.push_back(0);
    ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, ftp_key, "TestServer", platform::kRegBinary, bytes));
    EXPECT_EQ(configured_ftp_test_server(), "127.0.0.1:2121");

    // This replaces the string stored above. One zero byte is a value that exists but holds an
    // empty text, which has to count the same as no value.
    ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, http_key, "UpdateServer", platform::kRegBinary,
        std::vector<uint8_t> { 0 }));
    EXPECT_TRUE(configured_update_server().ends_with(".example.invalid")) << "an empty value gives the placeholder";
}
