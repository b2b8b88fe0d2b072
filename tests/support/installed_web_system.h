// The system as the run command installs it, for the tests of the web server:
// the built-in supervisor in the foreground, the engine program installed as
// a service and started through the service manager, and the engine starting
// kovhttp through the web-server control module (registered on the machine
// by the caller). A port chosen free may be taken by another program before
// the server starts: the server logs that and stops listening, and the
// engine is started again on another port. On a loaded machine the engine
// may give up waiting for the server (its deadline is scaled down with the
// profile's time); it logs that, and is started again too.
#pragma once

#include "foundation/http_server_settings.h"
#include "foundation/server_user_settings.h"
#include "editors/kovsvr/web_service_controller.h"
#include "platform/file_names.h"
#include "platform/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kov::testing {

// Writes web user record `index`, enabled, with or without the right to
// switch the alarm.
inline void write_web_user(int index, const std::string& name, const std::string& password, bool may_switch)
{
    ServerUserSettings user;
    user.SetName(name);
    user.SetPassword(password);
    user.SetEnabled(true);
    user.SetMaySwitchAlarm(may_switch);
    user.Save(index);
}

// Writes the web server's record as the tests start it: enabled on `port`,
// hits logged, in `run_mode`; `adjust` changes more before it is saved.
inline void write_web_server_record(uint16_t port, ServerRunMode run_mode = ServerRunMode::Always,
    const std::function<void(HttpServerSettings&)>& adjust = {})
{
    HttpServerSettings settings;
    settings.SetPort(port);
    settings.SetEnabled(1);
    settings.SetRunMode(int32_t(run_mode));
    settings.SetLogHits(1);
    if (adjust)
        adjust(settings);
    settings.Save();
}

// Fails the test for every file under `root` (the programs' folder BIN left
// out) that holds `text`: a password, a credential or a cookie must never be
// written in the clear.
inline void expect_no_file_under_holds(const std::string& root, const std::string& text)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file() || it->is_symlink() || it->path().string().find("/BIN/") != std::string::npos)
            continue;
        EXPECT_EQ(read_file(it->path().string()).find(text), std::string::npos) << it->path() << " holds " << text;
    }
}

class InstalledWebSystem {
public:
    explicit InstalledWebSystem(TestMachine& machine)
        : m_machine(machine)
    {
    }
    ~InstalledWebSystem() { stop(); }
    InstalledWebSystem(const InstalledWebSystem&) = delete;
    InstalledWebSystem& operator=(const InstalledWebSystem&) = delete;

    // Starts everything and waits, within `bound`, until `server_answers()`.
    // `write_server_record(port)` writes the server's record for a free port,
    // before the first start and again before each start on a new port;
    // `after_engine_start()` runs after each start of the engine. A failure
    // fails the test (call it inside ASSERT_NO_FATAL_FAILURE).
    void start(const std::function<void(uint16_t port)>& write_server_record, const std::function<bool()>& server_answers,
        std::chrono::milliseconds bound, const std::function<void()>& after_engine_start = {})
    {
        m_port = free_ipv4_port();
        write_server_record(m_port);
        m_supervisor = ChildProcess::start(m_machine.bin_dir() + "/kovsvcd", { "--foreground" });
        ASSERT_TRUE(m_supervisor.started());
        ASSERT_EQ(m_supervisor.read_line(), "ready");
        ASSERT_EQ(ChildProcess::start(m_machine.bin_dir() + "/" + platform::kEngineProgram, { "-Service" }).wait(), 0);
        m_engine_installed = true;
        for (int attempt = 0; attempt < 4; ++attempt) {
            // A stopped engine may still be on its way out; it is started
            // again as soon as it has gone.
            ASSERT_TRUE(eventually([] { return platform::service_manager().start(platform::kEngineProgram).ok(); }))
                << "the engine did not start";
            const size_t late_starts_before = late_starts();
            if (after_engine_start)
                after_engine_start();
            const ServerStart outcome = await_server(server_answers, late_starts_before, bound);
            ASSERT_NE(outcome, ServerStart::NoSign) << "the engine did not start the web server\n" << error_log();
            if (outcome == ServerStart::Answers)
                return;
            ASSERT_TRUE(platform::service_manager().stop(platform::kEngineProgram).ok());
            ASSERT_TRUE(eventually([&] { return engine_stopped(); }));
            if (outcome == ServerStart::PortTaken) {
                m_port = free_ipv4_port();
                write_server_record(m_port);
            }
        }
        FAIL() << "the web server did not start in four starts of the engine\n" << error_log();
    }

    // Stops the engine (and with it the server) and the supervisor.
    void stop()
    {
        if (m_engine_installed) {
            (void)platform::service_manager().stop(platform::kEngineProgram);
            (void)eventually([&] { return engine_stopped(); });
            m_engine_installed = false;
        }
        if (m_supervisor.started())
            m_supervisor.end();
    }

    // Runs `ask_for_server()` (a change that makes the engine start the
    // server) and waits, within `bound`, until `server_answers()`. When the
    // engine logs that the server did not start in time, `take_back()` undoes
    // the change, `server_gone()` is awaited, and the server is asked for
    // again, at most four times in all. A failure fails the test.
    void ask_for_server(const std::function<void()>& ask_for_server, const std::function<void()>& take_back,
        const std::function<bool()>& server_answers, const std::function<bool()>& server_gone,
        std::chrono::milliseconds bound)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const size_t late_starts_before = late_starts();
            ask_for_server();
            const ServerStart outcome = await_server(server_answers, late_starts_before, bound);
            ASSERT_NE(outcome, ServerStart::NoSign) << "the engine did not start the web server\n" << error_log();
            ASSERT_NE(outcome, ServerStart::PortTaken) << error_log();
            if (outcome == ServerStart::Answers)
                return;
            take_back();
            ASSERT_TRUE(eventually(server_gone, bound)) << error_log();
        }
        FAIL() << "the web server did not start in four requests\n" << error_log();
    }

    uint16_t port() const { return m_port; }
    std::string error_log() const { return read_file(m_machine.install_root() + "/Data/Error.log"); }

private:
    static bool engine_stopped()
    {
        auto status = platform::service_manager().query_status(platform::kEngineProgram);
        return status.ok() && status->state == platform::ServiceState::Stopped;
    }

    enum class ServerStart { Answers, PortTaken, Late, NoSign };

    // Waits within `bound` until the server answers, or logs that its port
    // is taken, or the engine logs a late start beyond the
    // `late_starts_before` it had logged. A late server may still come up
    // (the engine may have asked for its start just before it stopped
    // waiting), so it gets 20 s more before its start counts as late.
    ServerStart await_server(const std::function<bool()>& server_answers, size_t late_starts_before,
        std::chrono::milliseconds bound) const
    {
        ServerStart outcome = ServerStart::NoSign;
        (void)eventually(
            [&] {
                if (server_answers())
                    outcome = ServerStart::Answers;
                else if (server_could_not_listen())
                    outcome = ServerStart::PortTaken;
                else if (late_starts() > late_starts_before)
                    outcome = ServerStart::Late;
                return outcome != ServerStart::NoSign;
            },
            bound, std::chrono::milliseconds(50));
        if (outcome == ServerStart::Late && eventually(server_answers, std::chrono::seconds(20)))
            return ServerStart::Answers;
        return outcome;
    }

    // How often the engine logged that the server did not start within its deadline.
    size_t late_starts() const
    {
        const std::string log = error_log();
        size_t count = 0;
        for (size_t at = log.find(kServerStartLateText); at != std::string::npos;
             at = log.find(kServerStartLateText, at + 1))
            ++count;
        return count;
    }

    // Whether the server logged that it cannot listen on the port it was given.
    bool server_could_not_listen() const
    {
        const std::string log = error_log();
        const std::string port = std::to_string(m_port);
        return log.find("Port " + port + " is already in use") != std::string::npos
            || log.find("Can't listen on port " + port + "!") != std::string::npos;
    }

    TestMachine& m_machine;
    ChildProcess m_supervisor;
    bool m_engine_installed { false };
    uint16_t m_port { 0 };
};

} // namespace kov::testing
