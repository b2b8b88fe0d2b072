// A machine for the mail client: the SMTP record pointing at a test peer, the
// e-mail recipients, the dial-up line on the scripted back-end, the
// communication log on, and a prompter that records every box.
#pragma once

#include "foundation/connection_settings.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/prompt.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/wait_and_read.h"
#include "uplink/recipient_settings.h"
#include "uplink/smtp_settings.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kov::testing {

// Used for the script line, the connection record and the link file's name, which must agree for a
// dial to be found and seen.
inline constexpr char kDialEntry[] = "provider";
inline constexpr char kSmtpRecordPassword[] = "secret"; // the peer's account password
// A test searches the dial record for this text, so it must stay distinct from anything else
// written there.
inline constexpr char kProviderPassword[] = "isp-pass-4711";

using kov::testing::RecordingPrompter;

// Prepares a machine on which a mail call goes to this host without dialling. Tests then change
// single records through the helpers, before the call that is to use them.
class MailMachineTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The entry name, then the code its dial ends with; 0 is success, and tests rewrite the
        // line for a failing or stalling dial.
        write_script(std::string(kDialEntry) + " 0\n");
        machine().write_profile("dialup_backend = scripted\ndialup_script = " + script_path() + "\ndialup_record = "
            + record_path() + "\n");
        // Both flags 0 is the local network, which uses no dial-up; connection(0, 1) selects the
        // modem.
        connection(0, 0);
        smtp([](SmtpSettings& settings) {
            settings.SetHost("127.0.0.1");
            settings.SetSenderName("Alarm");
            settings.SetSenderAddress("alarm@kovra.test");
            settings.SetAuthMethod(int32_t(SmtpAuthMethod::None));
            settings.SetAutoConnect(false);
            settings.SetPriority(0);
        });
        platform::set_prompter(&m_prompter);
    }
    void TearDown() override
    {
        // The global pointer refers to a member of this fixture, so it is cleared before the
        // fixture is destroyed.
        platform::set_prompter(nullptr);
        MachineTest::TearDown();
    }

    std::string script_path() { return machine().root() + "/dialup-script"; }
    std::string record_path() { return machine().root() + "/dialup-record"; }
    std::string data_file(const char* name) { return machine().install_root() + "/Data/" + name; }

    void write_script(const std::string& text)
    {
        // The text goes to a second file in the same folder and is renamed over the script, so a
        // reader finds the old script or the new one, never half of it.
        const std::string next = script_path() + ".new";
        // The unnamed stream closes at the end of this statement, so the text is complete before
        // the rename.
        std::ofstream(next, std::ios::trunc) << text;
        ::chmod(next.c_str(), 0644);
        std::filesystem::rename(next, script_path());
    }

    // The connection record: "no connection" and modem flags, the
    // communication log on.
    void connection(int no_connection, int use_modem)
    {
        ConnectionSettings settings;
        settings.SetEntryName(kDialEntry);
        settings.SetNoConnection(no_connection);
        settings.SetUseModem(use_modem);
        settings.SetProviderUser("isp-user");
        settings.SetProviderPassword(kProviderPassword);
        settings.SetCommLog(1);
        settings.Save();
    }

    // Builds, changes and saves a settings object within one call, so no test holds a copy that
    // goes stale.
    void smtp(const std::function<void(SmtpSettings&)>& change)
    {
        SmtpSettings settings;
        change(settings);
        settings.Save();
    }
    void smtp_port(int port)
    {
        smtp([port](SmtpSettings& settings) { settings.SetPort(port); });
    }

    // The number picks the record, so a second call with the same number replaces that recipient.
    void recipient(int number, const std::string& name, const std::string& address, bool enabled = true,
        bool pictures = false)
    {
        EmailSettings entry;
        entry.SetName(name);
        entry.SetAddress(address);
        entry.SetEnabled(enabled);
        entry.SetAttachPictures(pictures);
        entry.Save(number);
    }

    std::vector<std::string> dial_record() { return lines_of(read_file(record_path())); }
    // Counts lines that begin with the word and a space: for "dial", a line starting with
    // "dialling" or holding "dial" further on does not count.
    size_t dial_record_count(const std::string& word)
    {
        size_t count = 0;
        for (const auto& line : dial_record())
            count += line.rfind(word + " ", 0) == 0;
        return count;
    }
    // The link counts as up while its file exists in the runtime folder.
    bool link_up()
    {
        return std::filesystem::exists(machine().runtime_dir() + "/dialup/kovra-" + kDialEntry + ".link");
    }
    int32_t line_users() { return SettingsStore().GetDialUpUserCount(); }

    RecordingPrompter m_prompter;
};

} // namespace kov::testing
