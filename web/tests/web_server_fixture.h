// The request handling in process: a test machine, an event loop on a thread
// of its own, the module listening on a free port, and an answering seam
// that echoes what was parsed. Tests talk to it with curl and the raw-socket
// client, and reach the loop's state only through on_loop().
#pragma once

#include "foundation/http_server_settings.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "web/address_answerer.h"
#include "web/http_service_module.h"
#include "web/request_socket.h"
#include "web/session_authorizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kov::web::testing {

// Answers with the parsed request as text: method, target, address, query,
// version and every header, one per line. Two addresses do more: "/endless"
// sends bytes for ever, "/status/N" answers WriteStatusOnly(N).
class EchoAnswerer : public RequestAnswerer {
public:
    void Answer(CRequestSocket& socket) override;
};

std::string echo_text(const CRequest&);

class WebServerTest : public kov::testing::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual HttpServiceLimits limits() const { return {}; }
    virtual bool fake_clock() const { return false; }
    // Called on the test thread before the module is made: settings to save.
    virtual void prepare_settings(HttpServerSettings&) { }
    // Called on the loop's thread once the module exists.
    virtual void prepare_module(HttpServiceModule&) { }

    // Runs `action` on the loop's thread and waits for it.
    template<typename F>
    auto on_loop(F action) -> decltype(action())
    {
        std::packaged_task<decltype(action())()> task(std::move(action));
        auto result = task.get_future();
        m_loop->post([&task] { task(); });
        return result.get();
    }
    // Moves the fake clock on the loop's thread; its timers run in that round.
    void advance(platform::Millis);

    // The module as the installed server runs it: address answering and
    // session log-in with the saved web users (call from prepare_module).
    static void answer_with_sessions(HttpServiceModule& module)
    {
        module.set_answerer(&module.address_answerer());
        module.set_authorizer(&module.session_authorizer());
        module.LoadUsers();
    }
    // curl from a loopback address of its own (sessions are per address),
    // logged in as `user` ("name:password") unless it is null.
    kov::testing::HttpResponse get_from_new_client(const std::string& address, const char* user, std::vector<std::string> more = {})
    {
        const std::string from = "127.0.0." + std::to_string(m_next_client++);
        if (user) {
            more.push_back("-u");
            more.push_back(user);
        }
        return kov::testing::curl_get(from, port(), address, more);
    }

    uint16_t port() const { return m_port; }
    HttpServiceModule& module() { return *m_module; }
    size_t connections() { return on_loop([this] { return m_module->connection_count(); }); }
    std::string error_log();

    EchoAnswerer m_echo;
    std::unique_ptr<platform::FakeClock> m_clock;

private:
    std::unique_ptr<platform::EventLoop> m_loop;
    std::unique_ptr<HttpServiceModule> m_module;
    std::thread m_thread;
    uint16_t m_port { 0 };
    int m_next_client { 2 };
};

} // namespace kov::web::testing
