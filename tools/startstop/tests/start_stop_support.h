// The start and stop programs on a test machine: the built-in supervisor,
// the object broker, the session table, the stand-in tray as BIN/kovtray, the
// console stand-in as BIN/kovadm, and a pkexec stand-in that records its
// arguments. The programs run as real processes, as root or as a chosen
// account, in a chosen session, their standard error kept for the boxes.
#pragma once

#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/process_launch.h"
#include "platform/process_snapshot.h"
#include "platform/session_table.h"
#include "platform/window_directory.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kov::testing {

namespace fs = std::filesystem;

// Written into the profile's admin_groups line; a test puts it among an Identity's groups to run a
// program as a member.
constexpr gid_t kAdminGroup = 4300;

// What a stand-in tray reported.
struct TrayReport {
    // Taken from the report's file name; the other members come from the lines inside the file.
    pid_t pid { 0 };
    bool second { false };
    uid_t uid { 0 };
    gid_t gid { 0 };
    std::string groups;
    uint32_t session { 0 };
    std::vector<std::string> environment;
};

// The status stays -1 when the program could not be started or did not end in time, so a check for
// 0 also fails in those cases.
struct ToolRun {
    int status { -1 };
    std::string error_output;
};

// SetUp lays out the machine's programs, the reports folder and the end event. A test then starts
// trays with start_tray, runs a program with run_tool and reads back what happened through
// processes, tray_reports, tray_ended and the logs. The trays and the fixture share the reports
// folder: a tray writes a file named by its process id there, and later marks with that id and a
// suffix.
class StartStopTest : public MachineTest {
protected:
    // Placed directly before the first common profile line, so a text returned here must end with
    // a line break.
    virtual std::string family() const { return ""; }

    std::string profile_text() const override
    {
        // A time scale that shortens the programs' bounds (30 s become 15 s)
        // but leaves a loaded machine's sanitizer builds time to start.
        return family() + "service_backend = builtin\ntime_scale = 2\neventlog = file\nadmin_groups = "
            + std::to_string(kAdminGroup) + "\nprompt_answers = /dev/null\ngui_platform = offscreen\n";
    }

    void SetUp() override
    {
        MachineTest::SetUp();
        // The skip leaves SetUp at once, so nothing below has been prepared in that case; TearDown
        // asks the same question again for that reason.
        if (!running_as_root())
            GTEST_SKIP() << "the programs install services and start processes as other users";
        machine().start_object_broker();
        ASSERT_TRUE(platform::prepare_session_table().ok());
        ASSERT_TRUE(platform::WindowDirectory::prepare().ok());
        fs::create_directories(reports());
        // Trays run under different accounts and each must create files here. The sticky bit keeps
        // one account from removing another's reports.
        fs::permissions(reports(), fs::perms::all | fs::perms::sticky_bit);
        // Copied, not linked, so that a running tray's executable is BIN/kovtray itself, the path
        // by which processes looks for it.
        fs::copy_file(helper_path("tray_stand_in"), bin("kovtray"));
        fs::create_symlink(helper_path("console_probe"), bin("kovadm"));
        // Plain text without an execute bit: the file is there to be found, not to be run.
        std::ofstream(bin("kovrem")) << "removal program";
        // The trays' end event, held as the trays' own would be.
        auto event = platform::NamedEvent::open(kernel_object_name("KOVRATrayEndEvent", KernelObjectKind::Event),
            platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok());
        // Moved into a member so that the event stays open for the whole test and not just until
        // SetUp returns.
        m_tray_end = std::move(*event);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped SetUp too, and without root there are no
        // programs to end.
        if (running_as_root()) {
            // Clearing the flag comes before the waits below, so that an engine and watchdog that
            // follow it can end by themselves.
            SettingsStore().SetEngineRunning(0);
            for (const char* program : { "kovtray", "kovengnt", "kovwdog" }) {
                // Each program gets up to five seconds. The result is not checked, because
                // whatever is left is terminated next and a leftover process must not reach the
                // following test.
                eventually([&] { return processes(program).empty(); }, std::chrono::seconds(5));
                for (auto& entry : processes(program))
                    (void)platform::terminate_process(entry);
            }
        }
        // Just the tests that called start_supervisor have one to end. It goes before the base
        // class takes down the machine it runs on.
        if (m_supervisor.started())
            m_supervisor.end();
        MachineTest::TearDown();
    }

    std::string bin(const std::string& name) { return machine().bin_dir() + "/" + name; }
    std::string reports() { return machine().root() + "/tray-reports"; }
    std::string error_log() { return read_file(machine().install_root() + "/Data/Error.log"); }
    std::string event_log() { return read_file(machine().state_dir() + "/eventlog"); }

    // Matches the full path under this machine's BIN, so a program of the same name elsewhere on
    // the host is not counted.
    std::vector<platform::ProcessEntry> processes(const std::string& program)
    {
        auto found = platform::find_processes(bin(program));
        return found.ok() ? *found : std::vector<platform::ProcessEntry> {};
    }

    void start_supervisor()
    {
        m_supervisor = ChildProcess::start(bin("kovsvcd"), { "--foreground" });
        ASSERT_TRUE(m_supervisor.started());
        // Blocks until the supervisor reports itself ready, so a test can start services right
        // after this call.
        ASSERT_EQ(m_supervisor.read_line(), "ready");
    }

    // A pkexec that prints its arguments and ends with 7.
    void install_pkexec()
    {
        // Lies under the machine's own root, so the host's pkexec is left alone. The unusual
        // status 7 lets a test recognise that a program passed on pkexec's result.
        std::string path = machine().root() + "/usr/bin/pkexec";
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\necho \"pkexec $*\"\nexit 7\n";
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                | fs::perms::others_read | fs::perms::others_exec);
    }

    // Runs BIN/<program> in `session`, as root or `identity`, with `extra`
    // variables beside a clean environment; bounded.
    ToolRun run_tool(const char* program, uint32_t session, const std::vector<std::string>& extra = {},
        std::optional<Identity> identity = std::nullopt, std::string* output = nullptr)
    {
        // Files, not pipes, take the output: a program that writes much cannot stall waiting for a
        // reader, and the text can be read after it ends. The names depend on the program alone,
        // so a second run of the same program replaces the first run's files.
        std::string errors = machine().root() + "/" + program + ".stderr";
        std::string out = machine().root() + "/" + program + ".stdout";
        int error_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        platform::ProcessStart start;
        start.program = bin(program);
        start.environment = platform::clean_environment();
        start.environment->insert(start.environment->end(), extra.begin(), extra.end());
        start.session = session;
        start.standard_error = error_fd;
        start.standard_output = out_fd;
        start.working_folder = "/";
        // Without an identity the program keeps the account of the test itself, which SetUp has
        // made sure is root.
        if (identity)
            start.identity = platform::ProcessIdentity { identity->uid, identity->gid, identity->groups };
        ToolRun run;
        // A started child has its own copies of both descriptors, so closing them here takes
        // nothing from it and leaks none when the start fails.
        auto started = platform::start_process(start);
        ::close(error_fd);
        ::close(out_fd);
        EXPECT_TRUE(started.ok()) << program;
        if (started.ok()) {
            // 600000 ms is ten minutes, a bound against hanging and not an expected duration.
            // After it the program is terminated and the status remains -1.
            auto status = started->wait_for(platform::Millis(600000));
            EXPECT_TRUE(status.ok()) << program << " did not end";
            if (status.ok())
                run.status = *status;
            else
                (void)started->terminate();
        }
        run.error_output = read_file(errors);
        if (output)
            *output = read_file(out);
        return run;
    }

    std::vector<TrayReport> tray_reports()
    {
        std::vector<TrayReport> found;
        for (const auto& item : fs::directory_iterator(reports())) {
            std::string name = item.path().filename().string();
            // Names made of digits alone are reports: 4711 is read, while 4711.ended, 4711.ignored
            // and ignore-first-22 are passed over.
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            TrayReport report;
            report.pid = pid_t(std::stol(name));
            std::ifstream in(item.path());
            std::string line;
            while (std::getline(in, line)) {
                // Each line is matched by its prefix and cut after it: uid=4501 gives 4501, and
                // env=HOME=/root keeps HOME=/root because just the first four characters go.
                // Unknown lines are ignored.
                if (line == "second")
                    report.second = true;
                else if (line.rfind("uid=", 0) == 0)
                    report.uid = uid_t(std::stoul(line.substr(4)));
                else if (line.rfind("gid=", 0) == 0)
                    report.gid = gid_t(std::stoul(line.substr(4)));
                else if (line.rfind("groups=", 0) == 0)
                    report.groups = line.substr(7);
                else if (line.rfind("session=", 0) == 0)
                    report.session = uint32_t(std::stoul(line.substr(8)));
                else if (line.rfind("env=", 0) == 0)
                    report.environment.push_back(line.substr(4));
            }
            found.push_back(report);
        }
        return found;
    }

    // Directory order is unspecified, so with several trays not marked as second, any one of them
    // may be returned.
    std::optional<TrayReport> first_tray()
    {
        for (auto& report : tray_reports())
            if (!report.second)
                return report;
        return std::nullopt;
    }

    bool tray_ended(pid_t pid) { return fs::exists(reports() + "/" + std::to_string(pid) + ".ended"); }

    // Starts the stand-in tray in `session` as `identity`, as a log-on would.
    pid_t start_tray(uint32_t session, const Identity& identity)
    {
        platform::ProcessStart start;
        start.program = bin("kovtray");
        start.environment = platform::clean_environment();
        start.session = session;
        start.identity = platform::ProcessIdentity { identity.uid, identity.gid, identity.groups };
        start.working_folder = "/";
        auto pid = platform::start_detached(start);
        EXPECT_TRUE(pid.ok());
        if (!pid.ok())
            return 0;
        // The report shows that the tray is running, so a caller may signal it as soon as this
        // returns. If none appears the test is marked failed, but the process id is still
        // returned.
        std::string report = reports() + "/" + std::to_string(*pid);
        EXPECT_TRUE(eventually([&] { return fs::exists(report); })) << "the tray did not report";
        return *pid;
    }

    // An account with an entry in every Debian's account database.
    static std::optional<Identity> daemon_account()
    {
        // The result points into storage that the C library reuses, so the ids are copied out at
        // once.
        struct passwd* entry = ::getpwnam("daemon");
        if (!entry)
            return std::nullopt;
        return Identity { entry->pw_uid, entry->pw_gid, { entry->pw_gid } };
    }

    ChildProcess m_supervisor;
    // Held from SetUp until the fixture is destroyed; the tests do not set it themselves.
    platform::NamedEvent m_tray_end;
};

} // namespace kov::testing
