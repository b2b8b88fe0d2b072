/*
 * Runs the HTTP module inside the test process and answers requests with a text copy of what was
 * parsed. Clock, files and settings are in place before the loop and module are built, and the
 * loop's thread starts only once the module listens. From then on module state is touched through
 * on_loop(), until TearDown has joined the thread and takes the parts down in reverse.
 */
#include "web/tests/web_server_fixture.h"

#include "tests/support/wait_and_read.h"
#include "platform/file_names.h"
#include "web/http_status.h"

#include <filesystem>

namespace kov::web::testing {

namespace {

// Bytes for ever, a piece at a time.
class EndlessBody final : public ResponseBody {
public:
    // Fills all the room offered, so the sender never finds the body short of data.
    platform::Status fill(std::string& buffer, size_t room) override
    {
        buffer.append(room, 'x');
        return {};
    }
    bool finished() const override { return false; }
};

} // namespace

std::string echo_text(const CRequest& r)
{
    std::string text = "method=" + r.method + "\ntarget=" + r.head.target + "\naddress=" + r.address + "\nquery="
        + r.query + "\nversion=" + r.version + "\nswitch=" + (r.may_switch_alarm ? "1" : "0") + "\n";
    for (const auto& [name, value] : r.head.headers)
        text += name + "=" + value + "\n";
    return text;
}

void EchoAnswerer::Answer(CRequestSocket& socket)
{
    CRequest& r = socket.request();
    // rfind with position 0 is a prefix test. The prefix is 8 characters long, so "/status/404"
    // leaves "404" for atoi.
    if (r.address.rfind("/status/", 0) == 0) {
        socket.WriteStatusOnly(std::atoi(r.address.c_str() + 8));
        return;
    }
    socket.WriteStatus(200);
    if (r.address == "/endless") {
        // No Content-length is sent here, as the body has no end.
        socket.QueueText("\r\n");
        socket.SetBody(std::make_unique<EndlessBody>());
        return;
    }
    std::string text = echo_text(r);
    // The length has to be written before `text` is moved into the body below.
    socket.WriteNumberHeader("Content-length", int64_t(text.size()));
    socket.QueueText("\r\n");
    socket.SetBody(std::make_unique<TextBody>(std::move(text)));
}

void WebServerTest::SetUp()
{
    MachineTest::SetUp();
    if (fake_clock()) {
        m_clock = std::make_unique<platform::FakeClock>();
        platform::set_clock_for_testing(m_clock.get());
    }
    // The placeholder of a camera without frames, as the install step puts it there.
    {
        std::filesystem::path data = machine().install_root() + "/" + platform::kDataFolder;
        std::filesystem::create_directories(data);
        std::filesystem::copy_file(std::string(KOVRA_WEB_PICTURE_DIR) + "/" + platform::kCameraStartPicture,
            data / platform::kCameraStartPicture, std::filesystem::copy_options::overwrite_existing);
    }
    {
        HttpServerSettings settings;
        settings.SetPort(0);
        // Runs after the port is set and before Save, so a derived fixture can change any setting
        // the module will find.
        prepare_settings(settings);
        settings.Save();
    }
    auto loop = platform::EventLoop::create();
    ASSERT_TRUE(loop.ok());
    m_loop = std::move(*loop);
    auto chosen = limits();
    // Set after limits(), so a test's own limits cannot turn it off.
    chosen.any_free_port = true;
    m_module = std::make_unique<HttpServiceModule>(*m_loop, chosen);
    m_module->set_answerer(&m_echo);
    m_module->set_authorizer(nullptr); // every request authorised, unless a test wants sessions
    ASSERT_TRUE(m_module->StartListening().ok());
    m_port = m_module->port();
    m_thread = std::thread([this] { m_loop->run(); });
    // Comes after the defaults above, so a derived fixture can replace the echo answerer or the
    // missing authorizer.
    on_loop([this] {
        prepare_module(*m_module);
        return 0;
    });
}

void WebServerTest::TearDown()
{
    // Not joinable if an ASSERT ended SetUp before the thread was started.
    if (m_thread.joinable()) {
        m_loop->quit();
        m_thread.join();
    }
    // The module was built on a reference to the loop, so it goes first.
    m_module.reset();
    m_loop.reset();
    platform::set_clock_for_testing(nullptr);
    MachineTest::TearDown();
}

// Needs a fixture whose fake_clock() returns true; otherwise m_clock is null.
void WebServerTest::advance(platform::Millis step)
{
    on_loop([&] {
        m_clock->advance(step);
        return 0;
    });
    // The round that moved the clock ran the timers that fell due.
    on_loop([] { return 0; });
}

std::string WebServerTest::error_log()
{
    return kov::testing::read_file(machine().install_root() + "/Data/Error.log");
}

} // namespace kov::web::testing
