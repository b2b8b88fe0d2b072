// The web service program kovhttp as a real process on a test machine: its
// switches and registration, the single instance, the plain run, the run
// under the built-in supervisor with curl as the client, the 9x family's
// RunServices value and stop event, and what it must never write.
#include "foundation/http_server_settings.h"
#include "foundation/object_names.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/event_log.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/single_instance.h"
#include "platform/window_directory.h"
#include "platform/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/session_launch.h"
#include "tests/support/wait_and_read.h"
#include "web/http_service_program.h"
#include "web/session_authorizer.h"
#include "web/web_users.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kov::web::testing {
namespace {

using kov::testing::ChildProcess;
using kov::testing::curl_get;
using kov::testing::eventually;
using kov::testing::HttpResponse;
using kov::testing::read_file;
using kov::testing::running_as_root;
using namespace platform;

// Registration writes its values under this key, and the program needs the key itself to run:
// without it the process ends with status 2, and with the bare key it runs as a plain process.
constexpr char kAppIdKey[] = "AppID\\{55806668-6F50-4922-974B-DB8564A43056}";
constexpr char kRunServicesKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
constexpr char kHostName[] = "webtest.example";

// Drives the program from outside, as a separate process, so a test sees it only through exit
// codes, the registry, log files, service status and HTTP answers. Settings, users and web files
// have to be saved before the program starts. configure() comes first of all, because get() and
// started_line() both use the port it picks.
class HttpProgramTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The base goes first because the helpers below all work on the machine it sets up.
        // TearDown() still runs after the skip, with neither child started.
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the web service is installed and run by root";
    }

    void TearDown() override
    {
        // Both processes live on the test machine, so they end before the base class takes it
        // down.
        for (auto* child : { &m_server, &m_supervisor }) {
            // A test may start one child, both or neither, and a skipped one starts none.
            if (child->started())
                child->end();
        }
        MachineTest::TearDown();
    }

    std::string program() { return machine().bin_dir() + "/" + kHttpServiceName; }
    std::string data(const char* file) { return read_file(machine().install_root() + "/Data/" + file); }
    std::string history() { return data("History.log"); }
    std::string events() { return read_file(event_log_file_path()); }

    int run_program(std::vector<std::string> arguments)
    {
        // Waits for the program to end and gives its exit status, so this suits only the switches
        // that register or unregister; a serving run would not come back.
        return ChildProcess::start(program(), std::move(arguments)).wait();
    }

    // The web-server record on a port of this test's own, with a fixed host
    // name, hits logged; `change` adjusts it further.
    void configure(const std::function<void(HttpServerSettings&)>& change = {})
    {
        // A fresh port for each call keeps tests from meeting on one. It stays in m_port, from
        // which the address, the expected log line and the port checks are built.
        m_port = kov::testing::free_ipv4_port();
        HttpServerSettings settings;
        settings.SetPort(m_port);
        settings.SetNameMode(int32_t(ServerNameMode::FixedName));
        settings.SetDnsName(kHostName);
        settings.SetLogHits(1);
        // Runs after the defaults, so a test can override any of them, and before Save(), so its
        // changes are stored too.
        if (change)
            change(settings);
        // The server is another process and sees nothing of this object; only what is saved
        // reaches it.
        settings.Save();
    }

    void save_web_user(const std::string& name, const std::string& password)
    {
        ServerUserSettings user;
        user.SetName(name);
        user.SetPassword(password);
        user.SetEnabled(true);
        user.Save(0);
    }

    void put_web_file(const std::string& name, const std::string& text)
    {
        // Does nothing when the folder is already there, so a test may put several files.
        std::filesystem::create_directories(machine().install_root() + "/Alarm");
        std::ofstream(machine().install_root() + "/Alarm/" + name) << text;
    }

    // The AppID key alone, as the registration script leaves it without the
    // service's values: the program then runs as a plain process.
    void register_app_id() { ASSERT_TRUE(registry().create_key(Hive::ClassesRoot, kAppIdKey).ok()); }

    // kovhttp as a plain process, once it has said it started and listens.
    void start_plain()
    {
        m_server = kov::testing::start_plain_service(program());
        ASSERT_TRUE(m_server.started()) << "kovhttp did not say it started";
        // The history line carries the host name and port, so finding it also proves that the
        // program read the settings saved by configure().
        ASSERT_TRUE(eventually([&] { return history().find(started_line()) != std::string::npos; })) << history();
    }

    std::string started_line() { return "KOVRA HTTP server started as http://" + std::string(kHostName) + ":" + std::to_string(m_port); }

    HttpResponse get(const std::string& from, const std::string& address, std::vector<std::string> more = {})
    {
        // Tests pass different loopback addresses as `from`, so that failed log-ins from one do
        // not count against a client at another.
        return curl_get(from, m_port, address, more);
    }

    void start_supervisor()
    {
        m_supervisor = ChildProcess::start(machine().bin_dir() + "/kovsvcd", { "--foreground" });
        ASSERT_TRUE(m_supervisor.started());
        // Waiting for this line keeps a test from asking for a service start before the supervisor
        // can take it.
        ASSERT_EQ(m_supervisor.read_line(), "ready");
    }

    ServiceStatus status()
    {
        // A failed query becomes a default status instead of a test failure, so the polling
        // callers simply try again.
        auto s = service_manager().query_status(kHttpServiceName);
        return s.ok() ? *s : ServiceStatus {};
    }
    bool reaches(ServiceState state)
    {
        return eventually([&] { return status().state == state; });
    }

    // Set by start_plain() only. Under the supervisor the server is not a child of the test, and
    // it is followed through status().pid instead.
    ChildProcess m_server;
    ChildProcess m_supervisor;
    // Zero until configure() has run.
    uint16_t m_port { 0 };
};

// Each round registers with one form, checks every value left behind, then unregisters and checks
// that it is gone, so the next form starts from an unregistered machine.
TEST_F(HttpProgramTest, EverySwitchFormRegistersTheServiceAndUnregServerRemovesIt)
{
    // Covers a dash and a slash, differing letter case, a switch that is not the first argument,
    // and one that follows other text inside a single argument.
    const std::vector<std::vector<std::string>> forms = { { "-Service" }, { "/RegServer" }, { "/service" },
        { "x", "-SERVICE" }, { "x /regserver" } };
    for (const auto& form : forms) {
        // Names the form in a failure message; for the fourth form that is "-SERVICE".
        SCOPED_TRACE(form.back());
        ASSERT_EQ(run_program(form), 0);
        EXPECT_EQ(registry().get_string(Hive::ClassesRoot, kAppIdKey, "").value_or(""), "kovhttp");
        EXPECT_EQ(registry().get_string(Hive::ClassesRoot, kAppIdKey, "LocalService").value_or(""), "kovhttp");
        EXPECT_EQ(registry().get_string(Hive::ClassesRoot, kAppIdKey, "ServiceParameters").value_or(""), "-Service");
        EXPECT_EQ(registry().get_string(Hive::ClassesRoot, "AppID\\kovhttp.EXE", "AppID").value_or(""), kHttpAppId);
        std::string source = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kovhttp";
        EXPECT_EQ(registry().get_string(Hive::LocalMachine, source, "EventMessageFile").value_or(""), program());
        EXPECT_EQ(registry().get_dword(Hive::LocalMachine, source, "TypesSupported").value_or(0), 7u);

        auto config = service_manager().open(kHttpServiceName);
        ASSERT_TRUE(config.ok()) << config.error().message;
        EXPECT_EQ(config->display_name, "kovhttp");
        EXPECT_EQ(config->binary_path, program());
        // The switch is kept in ServiceParameters above but is not part of the service's command,
        // which starts the program bare.
        EXPECT_TRUE(config->arguments.empty());
        EXPECT_EQ(config->type, ServiceType::InteractiveOwnProcess);
        EXPECT_EQ(config->start_type, ServiceStartType::Automatic);
        EXPECT_EQ(config->dependencies, std::vector<std::string> { kAlwaysRunningService });
        EXPECT_EQ(config->account, kLocalSystemAccount);
        EXPECT_EQ(config->description, "KOVRA alarm http service");
        ASSERT_TRUE(config->failure_actions.has_value());
        // 60000 ms is the same minute that the systemd unit states as RestartSec=60s.
        EXPECT_EQ(config->failure_actions->restart_delay, Millis(60000));

        // Only the form with two arguments takes the upper-case dash spelling; the other four use
        // the slash, so both are tried.
        ASSERT_EQ(run_program({ form.size() > 1 ? "-UNREGSERVER" : "/UnregServer" }), 0);
        auto gone = service_manager().open(kHttpServiceName);
        ASSERT_FALSE(gone.ok());
        // The exact code tells a removed service from a service manager that could not be asked.
        EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
        EXPECT_FALSE(registry().open_key(Hive::ClassesRoot, kAppIdKey).ok());
        EXPECT_FALSE(registry().open_key(Hive::ClassesRoot, "AppID\\kovhttp.EXE").ok());
    }
}

TEST_F(HttpProgramTest, ASecondInstanceExitsAtOnce)
{
    // The test itself plays the first instance. `held` has to stay in scope until the second
    // process has ended, or the name would be free again.
    auto held = SingleInstance::acquire(kernel_object_name(kHttpSemaphore, KernelObjectKind::Semaphore));
    ASSERT_TRUE(held.ok());
    auto second = ChildProcess::start(program(), {});
    // Starts at -1 so that a status never filled in cannot pass for a clean exit.
    int status = -1;
    ASSERT_TRUE(second.has_ended(status));
    // No AppID key is registered here, and yet the status is 0 and not 2: the instance check comes
    // before the registry is read.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(second.output(), "");
}

TEST_F(HttpProgramTest, WithoutItsAppIdKeyTheProgramEndsWithTheRegistryError)
{
    // The shell joins the error stream to the output that the test reads. The program's path
    // arrives as $0, quoted against spaces, and exec puts the program in the shell's place, so the
    // status is its own.
    auto server = ChildProcess::start("/bin/sh", { "-c", "exec \"$0\" 2>&1", program() });
    int status = -1;
    ASSERT_TRUE(server.has_ended(status));
    EXPECT_EQ(status, 2); // the key was not found
    EXPECT_NE(server.output().find(kAppIdKey), std::string::npos) << server.output();
    // This prefix begins both the started and the stopped line, so neither was written.
    EXPECT_EQ(history().find("KOVRA HTTP server"), std::string::npos);
}

TEST_F(HttpProgramTest, StartedByHandWhileRegisteredItRunsAsAPlainProcess)
{
    configure();
    save_web_user("webuser", "Pass1");
    put_web_file("hello.html", "<html>hello</html>");
    // Registers fully, values included, but no supervisor runs in this test, so the start that
    // follows is one by hand.
    ASSERT_EQ(run_program({ "-Service" }), 0);
    start_plain();
    EXPECT_EQ(get("127.0.0.2", "/hello.html").status, 401);
    auto answer = get("127.0.0.2", "/hello.html", { "--user", "webuser:Pass1" });
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<html>hello</html>");
}

// Runs the service under the built-in supervisor. With time scaled by 60, the restart delay of 60
// s passes in about one real second, and the event log goes to a file that events() can read.
class HttpServiceTest : public HttpProgramTest {
protected:
    std::string profile_text() const override { return "service_backend = builtin\ntime_scale = 60\neventlog = file\n"; }
};

TEST_F(HttpServiceTest, UnderTheSupervisorItServesStopsAndIsRestartedAfterAKill)
{
    configure();
    save_web_user("webuser", "Pass1");
    put_web_file("hello.html", "<html>hello</html>");
    start_supervisor();
    ASSERT_EQ(run_program({ "-Service" }), 0);
    ASSERT_TRUE(service_manager().start(kHttpServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Running));
    // Being Running and having logged the address are separate signs, and the requests below need
    // the server to be listening.
    ASSERT_TRUE(eventually([&] { return history().find(started_line()) != std::string::npos; })) << history();
    EXPECT_NE(events().find("kovhttp 5 The service was started."), std::string::npos) << events();

    EXPECT_EQ(get("127.0.0.3", "/hello.html").status, 401);
    auto answer = get("127.0.0.3", "/hello.html", { "--user", "webuser:Pass1" });
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<html>hello</html>");

    // Killed, it comes back after its restart delay (60 s of system time).
    pid_t first = status().pid;
    // A failed query could leave no usable pid, and kill() with 0 would signal the test's own
    // process group.
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Both conditions are needed: the old status may still say Running just after the kill, and a
    // changed pid alone could be seen while the service waits for its restart.
    ASSERT_TRUE(eventually([&] {
        auto now = status();
        return now.state == ServiceState::Running && now.pid != first;
    }));
    // The history already holds the started line of the first run, so only an answer, here the
    // refusal without a password, shows that the new process listens.
    ASSERT_TRUE(eventually([&] { return get("127.0.0.3", "/hello.html").status == 401; }));

    // Taken before the stop, while the status still belongs to a live process.
    pid_t second = status().pid;
    ASSERT_TRUE(service_manager().stop(kHttpServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    EXPECT_EQ(status().exit_code, 0u);
    EXPECT_NE(history().find("KOVRA HTTP server stoped"), std::string::npos) << history();
    EXPECT_NE(events().find("kovhttp 8 The service was stopped."), std::string::npos) << events();
    // Signal 0 sends nothing and only asks whether the pid exists. An ended process counts as
    // existing until its parent has collected it, hence the wait.
    EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; }));
    EXPECT_TRUE(kov::testing::ipv4_port_is_free(m_port));

    ASSERT_EQ(run_program({ "-UnregServer" }), 0);
    EXPECT_FALSE(service_manager().open(kHttpServiceName).ok());
}

TEST_F(HttpServiceTest, APortInUseIsLoggedAndTheServiceStopsWithoutARestart)
{
    configure();
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(m_port);
    // Taking the port on every address before the service starts leaves the server no way to
    // listen on it.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    start_supervisor();
    ASSERT_EQ(run_program({ "-Service" }), 0);
    ASSERT_TRUE(service_manager().start(kHttpServiceName).ok());
    // The event is awaited before the state because a service that has not run yet can be Stopped
    // as well; the event proves that it ran and ended.
    ASSERT_TRUE(eventually([&] { return events().find("kovhttp 8 The service was stopped.") != std::string::npos; }))
        << events();
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    ::close(holder);
    EXPECT_EQ(status().exit_code, 0u);
    // A normal stop: the supervisor reports no failure, so nothing restarts it.
    EXPECT_EQ(events().find("kovsvcd 7031"), std::string::npos) << events();
    EXPECT_EQ(events().find("kovsvcd 7000"), std::string::npos) << events();
    EXPECT_NE(data("Error.log").find("Port " + std::to_string(m_port) + " is already in use!"), std::string::npos)
        << data("Error.log");
    // The cut word covers both "started" and "stoped": a server that never listened logs neither.
    EXPECT_EQ(history().find("KOVRA HTTP server st"), std::string::npos) << history();
}

class HttpSystemdTest : public HttpProgramTest {
protected:
    std::string profile_text() const override { return "service_backend = systemd\n"; }
};

TEST_F(HttpSystemdTest, ServiceWritesItsUnitThroughSystemctl)
{
    std::string folder = machine().root() + "/usr/bin";
    std::filesystem::create_directories(folder);
    std::string calls = machine().root() + "/systemctl.calls";
    // The script appends its arguments to the calls file and reports success. The temporary stream
    // closes at the end of this statement, so the script is complete on disk before it is made
    // executable and run.
    std::ofstream(folder + "/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << calls << "'\nexit 0\n";
    ::chmod((folder + "/systemctl").c_str(), 0755);

    ASSERT_EQ(run_program({ "-Service" }), 0);
    auto unit = read_file(machine().root() + "/etc/systemd/system/kovra-kovhttp.service");
    // The line ends right after the closing quote, so the unit too starts the program without
    // arguments.
    EXPECT_NE(unit.find("ExecStart=\"" + program() + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=KOVRA alarm http service\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("RestartSec=60s\n"), std::string::npos) << unit;
    EXPECT_NE(read_file(calls).find("enable kovra-kovhttp.service"), std::string::npos) << read_file(calls);
}

class Http9xTest : public HttpProgramTest {
protected:
    std::string profile_text() const override { return "platform = 9x\nmajor = 4\nminor = 10\n"; }
};

TEST_F(Http9xTest, ServiceWritesRunServicesTheStopEventEndsItAndUnregServerLeavesTheEngineFlag)
{
    configure();
    SettingsStore store;
    // Set before registration, so that the last check can show that unregistering leaves it alone.
    store.SetEngineRunning(1);
    ASSERT_EQ(run_program({ "-Service" }), 0);
    std::string value;
    ASSERT_TRUE(store.ReadString(kRunServicesKey, "KOVRA Server", value));
    EXPECT_EQ(value, store.BinFolder() + "\\kovhttp.exe");

    // Opened before the server starts, so the test and the program share one event by its name,
    // whichever of them would have created it.
    auto stop = NamedEvent::open(kernel_object_name(kStopHttpServerWin9xEvent, KernelObjectKind::Event),
        OpenMode::OpenOrCreate);
    ASSERT_TRUE(stop.ok());
    start_plain();
    ASSERT_TRUE(stop->set().ok());
    int status = -1;
    ASSERT_TRUE(m_server.has_ended(status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(stop->is_set()); // taken
    EXPECT_NE(history().find("KOVRA HTTP server stoped"), std::string::npos) << history();

    ASSERT_EQ(run_program({ "-UnregServer" }), 0);
    // A failed read is the expected result: the value is gone, not merely emptied.
    EXPECT_FALSE(store.ReadString(kRunServicesKey, "KOVRA Server", value));
    EXPECT_EQ(store.GetEngineRunning(), 1);
}

// Every regular file below `folder`, whole, but for those below `skipped`
// (the programs).
std::string every_file_below(const std::string& folder, const std::string& skipped = "")
{
    std::string text;
    std::error_code error;
    // The error code overloads keep the walk from throwing when a running server changes files
    // under it. A folder that cannot be opened yields an empty text.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!skipped.empty() && it->path().string() == skipped) {
            // Has to be called before the iterator moves on, since that step is what would enter
            // the folder.
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file() follows links, so links are ruled out separately. Pipes and sockets
        // drop out as well; reading a pipe could block.
        if (it->is_regular_file(error) && !it->is_symlink(error))
            text += read_file(it->path().string());
    }
    return text;
}

// Makes every kind of log-in happen, gathers each secret as it appears, then ends the server and
// searches all files and its output for them.
TEST_F(HttpProgramTest, NoSecretReachesAnyFileTheEventLogOrTheOutput)
{
    configure([](HttpServerSettings& settings) { settings.SetRandomUserMode(1); });
    register_app_id();
    ASSERT_TRUE(WindowDirectory::prepare().ok());
    ASSERT_TRUE(prepare_session_table().ok());
    put_web_file("hello.html", "<html>hello</html>");
    start_plain();

    // An alarm makes the random user.
    SettingsStore().SetAlarmState(AlarmState::Alarm);
    std::string name, password;
    // The server creates the user in its own process, so the settings are read afresh on each try
    // until a name shows up.
    ASSERT_TRUE(eventually([&] {
        HttpServerSettings settings;
        name = settings.GetRandomUserName();
        password = settings.GetRandomPassword();
        return !name.empty();
    }));
    ASSERT_EQ(password.size(), 8u);

    // The base64 forms are what a basic log-in sends in its header, so a logged header would be
    // caught as well. A mistyped password counts as a secret too.
    std::vector<std::string> secrets { password, kov::testing::base64_text(name + ":" + password), "WrongSecret7",
        kov::testing::base64_text(name + ":WrongSecret7") };
    auto good = get("127.0.0.4", "/hello.html", { "--user", name + ":" + password });
    EXPECT_EQ(good.status, 200);
    for (int i = 0; i < 4; ++i) {
        auto bad = get("127.0.0.5", "/hello.html", { "--user", name + ":WrongSecret7" });
        // From "id=5; path=/" this keeps "id=5", and without a semicolon the whole text. Empty
        // cookies are left out, because an empty string is found in any text and would fail the
        // search below.
        if (auto cookie = bad.header("set-cookie"); !cookie.empty())
            secrets.push_back(cookie.substr(0, cookie.find(';'))); // the name and the session's number
    }

    // The local log-in: root's console window shown in a session, root's curl at 127.0.0.1.
    auto console = kov::testing::start_helper_in_session(71, std::nullopt, "window_helper",
        { "receive", kConsoleWindowTitle });
    ASSERT_EQ(console.read_line().rfind("ready ", 0), 0u);
    auto local = kov::testing::parse_http_response(kov::testing::run_curl({ "--interface", "127.0.0.1",
        "http://localhost:" + std::to_string(m_port) + "/hello.html" }));
    EXPECT_EQ(local.status, 200);
    LocalLoginPair pair = read_local_login_pair();
    // An empty name would be found in any text, so it has to fail here and not in the search.
    ASSERT_FALSE(pair.name.empty());
    secrets.push_back(pair.name);
    secrets.push_back(pair.password);

    // Waits until both the log-in and the block are on file; searching earlier could miss lines
    // still to be written.
    ASSERT_TRUE(eventually([&] {
        std::string log = every_file_below(machine().install_root() + "/Data");
        return log.find("Logged in") != std::string::npos && log.find("Blocked IP") != std::string::npos;
    }));
    // Ended before the search, so that files and output are final.
    m_server.end();
    std::string everything = every_file_below(machine().root(), machine().bin_dir()) + m_server.output();
    for (const auto& secret : secrets)
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    // Shows that the search really covered the log: the fixed name is there, so the missing
    // secrets do not come from an empty text.
    EXPECT_NE(everything.find(std::string(kLocalLogInName) + " Logged in"), std::string::npos);
}

} // namespace
} // namespace kov::web::testing
