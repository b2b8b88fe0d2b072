// The web server's live pictures beside a common peer, Motion, on the same
// machine and the same camera stream. One HTTP camera in a child process
// serves a 640 x 480 stream of distinct test-pattern pictures at 15 a
// second; camera 0 of our web server gets it through the real camera path
// (an IP camera's engine in a process of its own, 15 frames a second
// wanted), Motion reads it as its network camera. Both servers run in the
// same run, with the same Basic log-in; one is measured while the other is
// idle.
//
// WebServerSnapshots: wrk -t2 -c8 -d10s --latency on our "/Cam0/live.jpg"
// and on Motion's "/current": requests a second, the 99th percentile of the
// latency, the answers outside 2xx and 3xx, and the server's CPU time per
// answer.
//
// WebServerStreamClients/N: N clients of each server's stream for 10 s,
// read by tests/support/stream_reader.h: the server's CPU time (user and
// system, from its stat file) per client and second, less the same over
// 10 s with no client (which takes Motion's decoding and detection out of
// its figure), the pictures a second each client received (lowest and
// median), and the pictures received twice in a row. The camera path's own
// CPU on our side is beside it.
//
// WebServerSlowReader: one client reading 10 KB/s beside 20 that read as
// fast as the stream comes: the normal clients' rate and the slow one's.
//
// The figures are reported, never judged: a run fails only when a peer is
// missing or the run is invalid (an answer other than 200, a server that
// stopped answering). Runs as root (the web service and the frame buffers
// are root's), in a release build, with wrk and Motion from
// scripts/install-bench-deps.sh:
//   taskset -c 2-7 build/bench/kovra_bench --benchmark_filter=WebServer
#include "foundation/camera_settings.h"
#include "foundation/http_server_settings.h"
#include "foundation/server_user_settings.h"
#include "platform/file_names.h"
#include "platform/proc_stat.h"
#include "platform/registry.h"
#include "tests/support/camera_records.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/stream_reader.h"
#include "tests/support/wait_and_read.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace kov;
using namespace kov::testing;

namespace {

constexpr int kFramesPerSecond = 15;
constexpr int kStreamQuality = 55; // our live pictures' quality
constexpr auto kRun = std::chrono::seconds(10);
constexpr char kLogin[] = "bench:bench";
constexpr char kWrk[] = "/usr/bin/wrk";
constexpr char kMotion[] = "/usr/bin/motion";
// The key whose presence lets kovhttp run as a plain process.
constexpr char kHttpAppIdKey[] = "AppID\\{55806668-6F50-4922-974B-DB8564A43056}";

std::string authorization() { return "Basic " + base64_text(kLogin); }

double load_average()
{
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

double cpu_seconds_of(pid_t pid)
{
    auto stat = platform::read_proc_stat(pid);
    return stat.ok() ? platform::cpu_seconds(*stat) : 0;
}

bool alive(pid_t pid)
{
    auto stat = platform::read_proc_stat(pid);
    return stat.ok() && stat->state != 'Z' && stat->state != 'X';
}

// Why the comparison cannot run here; "" when it can.
std::string missing_peer()
{
    if (::geteuid() != 0)
        return "the web service and the cameras' frame buffers are root's: run as root";
    for (const char* program : { kWrk, kMotion }) {
        if (::access(program, X_OK) != 0)
            return std::string(program) + " is missing: install the benchmark's peers with scripts/install-bench-deps.sh";
    }
    return "";
}

// The camera stream both servers read: one second of the moving test
// pattern, in turn, 15 pictures a second.
CameraStandInOptions camera_stream_at_the_frame_rate()
{
    CameraStandInOptions options;
    options.answer = CameraStandInOptions::Answer::Stream;
    options.stream_interval_ms = 1000 / kFramesPerSecond;
    for (int number = 1; number <= 15; ++number) {
        char name[40];
        std::snprintf(name, sizeof name, "testsrc2_cycle_%02d_640x480.jpg", number);
        std::ifstream in(std::string(KOVRA_TEST_PICTURE_DIR) + "/" + name, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (!bytes.empty())
            options.pictures.push_back(std::move(bytes));
    }
    return options;
}

struct Server {
    const char* name;
    pid_t pid;
    uint16_t port;
    std::string snapshot;
    std::string stream;
};

// The camera, both servers and our camera path, on a bench machine; ended
// by their pids when it goes.
class ComparisonRig {
public:
    ComparisonRig()
        // First, while this process runs no other thread: it is forked.
        : m_camera(camera_stream_at_the_frame_rate())
    {
        if (m_camera.port() == 0) {
            m_error = "the camera process did not start";
            return;
        }
        if (!start_our_server() || !start_motion())
            return;
        m_ready = true;
    }

    ~ComparisonRig()
    {
        for (ChildProcess* process : { &m_motion, &m_server, &m_feed }) {
            if (process->started()) {
                process->kill(SIGTERM);
                process->wait();
            }
        }
    }

    bool ready() const { return m_ready; }
    const std::string& error() const { return m_error; }

    Server ours() const { return { "ours", m_server.pid(), m_port, "/Cam0/live.jpg", "/Cam0/video.cgi" }; }
    Server motion() const { return { "motion", m_motion.pid(), m_motion_port, "/current", "/" }; }
    pid_t camera_path() const { return m_feed.pid(); }
    std::string motion_log() const { return read_file(m_motion_folder + "/motion.log"); }

private:
    bool start_our_server()
    {
        m_port = free_ipv4_port();
        HttpServerSettings settings;
        settings.SetPort(m_port);
        settings.Save();
        ServerUserSettings user;
        user.SetName("bench");
        user.SetPassword("bench");
        user.SetEnabled(true);
        user.Save(0);
        const std::string data = m_machine.install_root() + "/" + platform::kDataFolder;
        std::filesystem::create_directories(data);
        std::filesystem::copy_file(std::string(KOVRA_WEB_PICTURE_DIR) + "/" + platform::kCameraStartPicture,
            data + "/" + platform::kCameraStartPicture, std::filesystem::copy_options::overwrite_existing);
        if (!platform::registry().create_key(platform::Hive::ClassesRoot, kHttpAppIdKey).ok())
            return fail("the web server's application key cannot be made");

        write_alarming_ip_camera(0, "Bench", m_camera.port());
        CameraSettings camera;
        camera.SetNumber(0);
        camera.Load();
        camera.SetFramesPerSecond(kFramesPerSecond);
        camera.Save();
        m_feed = ChildProcess::start(helper_path("ip_camera_feed"), { "0" });
        if (std::string line = m_feed.read_line(); line != "ready")
            return fail("the camera path did not start: " + line);

        m_server = start_plain_service(m_machine.bin_dir() + "/" + platform::kWebServerProgram);
        if (!m_server.started() || !eventually([&] { return !ipv4_port_is_free(m_port); }, std::chrono::seconds(30)))
            return fail("the web server did not start");
        // Its first live answer holds the camera, which then publishes colour frames.
        if (!answers_200(m_port, "/Cam0/live.jpg"))
            return fail("the web server does not answer its live picture");
        return true;
    }

    bool start_motion()
    {
        m_motion_port = free_ipv4_port();
        m_motion_folder = m_machine.root() + "/motion";
        std::filesystem::create_directories(m_motion_folder);
        {
            std::ofstream conf(m_motion_folder + "/motion.conf");
            conf << "daemon off\nsetup_mode off\nlog_level 5\nlog_file " << m_motion_folder << "/motion.log\n"
                 << "target_dir " << m_motion_folder << "\n"
                 << "netcam_url http://" << CameraStandIn::host() << ":" << m_camera.port() << "/video.cgi\n"
                 << "width 640\nheight 480\nframerate " << kFramesPerSecond << "\n"
                 << "picture_output off\nmovie_output off\nwebcontrol_port 0\n"
                 // No time stamp or camera name drawn: our camera draws none either.
                 << "text_left \"\"\ntext_right \"\"\ntext_changes off\n"
                 << "stream_port " << m_motion_port << "\nstream_localhost on\nstream_maxrate " << kFramesPerSecond << "\n"
                 << "stream_quality " << kStreamQuality << "\nstream_auth_method 1\nstream_authentication " << kLogin << "\n";
        }
        m_motion = ChildProcess::start(kMotion, { "-n", "-c", m_motion_folder + "/motion.conf" });
        if (!m_motion.started() || !answers_200(m_motion_port, "/current"))
            return fail("Motion's \"/current\" did not answer 200 within 60 s; its log:\n" + motion_log());
        return true;
    }

    // Waits, bounded, until the address answers 200 to the bench log-in.
    static bool answers_200(uint16_t port, const std::string& address)
    {
        return eventually(
            [&] { return curl_get("127.0.0.1", port, address, { "--user", kLogin, "--max-time", "5" }).status == 200; },
            std::chrono::seconds(60), std::chrono::milliseconds(200));
    }

    bool fail(const std::string& why)
    {
        m_error = why;
        return false;
    }

    CameraStandInProcess m_camera;
    TestMachine m_machine;
    ChildProcess m_feed;
    ChildProcess m_server;
    ChildProcess m_motion;
    uint16_t m_port { 0 };
    uint16_t m_motion_port { 0 };
    std::string m_motion_folder;
    bool m_ready { false };
    std::string m_error;
};

// wrk's report, as far as the comparison needs it.
struct WrkFigures {
    double requests_per_second { 0 };
    double p99_ms { 0 };
    uint64_t requests { 0 };
    uint64_t not_2xx_3xx { 0 };
    uint64_t socket_errors { 0 };
    double server_cpu { 0 }; // the server's CPU seconds over the run
    std::string report;
};

double milliseconds_of(const std::string& text)
{
    double value = std::atof(text.c_str());
    if (text.ends_with("us"))
        return value / 1000;
    if (text.ends_with("ms"))
        return value;
    if (text.ends_with("m"))
        return value * 60000;
    return value * 1000; // "s"
}

std::optional<WrkFigures> run_wrk(const Server& server)
{
    const double cpu_before = cpu_seconds_of(server.pid);
    ChildProcess wrk = ChildProcess::start(kWrk, { "-t2", "-c8", "-d10s", "--latency", "-H", "Authorization: " + authorization(),
        "http://127.0.0.1:" + std::to_string(server.port) + server.snapshot });
    int status = 0;
    if (!wrk.has_ended(status, std::chrono::seconds(60))) {
        wrk.kill(SIGKILL);
        return std::nullopt;
    }
    WrkFigures figures;
    figures.server_cpu = cpu_seconds_of(server.pid) - cpu_before;
    figures.report = wrk.output();
    std::istringstream lines(figures.report);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "Requests/sec:")
            figures.requests_per_second = std::atof(second.c_str());
        else if (first == "99%")
            figures.p99_ms = milliseconds_of(second);
        else if (second == "requests")
            figures.requests = std::stoull(first);
        else if (line.find("Non-2xx or 3xx responses:") != std::string::npos)
            figures.not_2xx_3xx = std::stoull(line.substr(line.find(':') + 1));
        else if (first == "Socket" && second == "errors:") {
            // "Socket errors: connect A, read B, write C, timeout D"
            for (std::string word; words >> word;) {
                if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0])))
                    figures.socket_errors += std::stoull(word);
            }
        }
    }
    if (status != 0 || figures.requests == 0)
        return std::nullopt;
    return figures;
}

void WebServerSnapshots(benchmark::State& state)
{
    if (std::string missing = missing_peer(); !missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    ComparisonRig rig;
    if (!rig.ready()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    std::optional<WrkFigures> ours, motion;
    for (auto _ : state) {
        ours = run_wrk(rig.ours());
        motion = run_wrk(rig.motion());
        state.SetIterationTime(std::chrono::duration<double>(kRun).count() * 2);
    }
    for (auto [server, figures] : { std::pair(rig.ours(), ours), std::pair(rig.motion(), motion) }) {
        if (!figures || !alive(server.pid)) {
            state.SkipWithError((std::string(server.name) + ": wrk's run failed or the server stopped").c_str());
            return;
        }
        if (figures->not_2xx_3xx > 0) {
            state.SkipWithError((std::string(server.name) + ": answers other than 200:\n" + figures->report).c_str());
            return;
        }
        const std::string name = server.name;
        state.counters[name + "_req_per_s"] = figures->requests_per_second;
        state.counters[name + "_p99_ms"] = figures->p99_ms;
        state.counters[name + "_socket_errors"] = double(figures->socket_errors);
        // Throughput follows the share of the cores a server gets on a busy
        // machine; its CPU time per answer does not.
        state.counters[name + "_cpu_us_per_req"] = figures->server_cpu * 1e6 / double(figures->requests);
    }
    state.counters["ratio_req_per_s"] = motion->requests_per_second > 0 ? ours->requests_per_second / motion->requests_per_second : 0;
    state.counters["load_1min"] = load_average();
}
BENCHMARK(WebServerSnapshots)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// What a group of stream clients received over one run.
struct StreamFigures {
    std::vector<double> rates; // pictures a second, per client, in client order
    uint64_t repeats { 0 };
    size_t slow_closed { 0 }; // slow clients the server let go
    double seconds { 0 };
    double server_cpu { 0 };
    double camera_path_cpu { 0 };
};

double median_of(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Why a client's counts make the run invalid; "" when they do not.
std::string fault_of(const StreamClientCounts& client)
{
    if (!client.error.empty())
        return client.error;
    if (client.status != 200)
        return "answered " + std::to_string(client.status);
    if (client.broken > 0)
        return std::to_string(client.broken) + " parts without a whole picture";
    if (client.ended)
        return "closed by the server";
    return "";
}

// `clients` normal and `slow` slow clients on the server's stream, measured
// over one run once every client has its first picture. nullopt, with
// `error` set, when the run is invalid; a slow client the server closes
// does not make it so.
std::optional<StreamFigures> run_streams(const Server& server, pid_t camera_path, size_t clients, size_t slow, std::string& error)
{
    StreamReader reader({ "127.0.0.1", server.port, server.stream, authorization() }, clients, slow);
    auto first_pictures = [&] {
        auto counts = reader.counts();
        return std::all_of(counts.begin(), counts.end(), [](const auto& client) { return client.pictures > 0 || client.ended; });
    };
    (void)eventually(first_pictures, std::chrono::seconds(30), std::chrono::milliseconds(20));
    const auto before = reader.counts();
    const double server_before = cpu_seconds_of(server.pid);
    const double camera_before = cpu_seconds_of(camera_path);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const auto after = reader.counts();
    StreamFigures figures;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.server_cpu = cpu_seconds_of(server.pid) - server_before;
    figures.camera_path_cpu = cpu_seconds_of(camera_path) - camera_before;
    for (size_t i = 0; i < after.size(); ++i) {
        const bool slow_client = i >= clients;
        const bool let_go = slow_client && after[i].ended && after[i].status == 200 && after[i].broken == 0;
        figures.slow_closed += let_go ? 1 : 0;
        std::string fault = fault_of(after[i]);
        if (!fault.empty() && !let_go) {
            error = std::string(server.name) + ": client " + std::to_string(i) + ": " + fault;
            return std::nullopt;
        }
        if (before[i].pictures == 0 && !slow_client) {
            error = std::string(server.name) + ": client " + std::to_string(i) + " had no picture within 30 s";
            return std::nullopt;
        }
        figures.rates.push_back(double(after[i].pictures - before[i].pictures) / figures.seconds);
        figures.repeats += after[i].repeats - before[i].repeats;
    }
    if (!alive(server.pid)) {
        error = std::string(server.name) + " stopped";
        return std::nullopt;
    }
    return figures;
}

// CPU seconds a second of each process over one run with no client.
std::vector<double> idle_cpu_per_second(const std::vector<pid_t>& pids)
{
    std::vector<double> before;
    for (pid_t pid : pids)
        before.push_back(cpu_seconds_of(pid));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> rates;
    for (size_t i = 0; i < pids.size(); ++i)
        rates.push_back((cpu_seconds_of(pids[i]) - before[i]) / seconds);
    return rates;
}

bool comparison_ready(benchmark::State& state, ComparisonRig& rig)
{
    if (!rig.ready()) {
        state.SkipWithError(rig.error().c_str());
        return false;
    }
    return true;
}

void WebServerStreamClients(benchmark::State& state)
{
    if (std::string missing = missing_peer(); !missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    const size_t clients = size_t(state.range(0));
    ComparisonRig rig;
    if (!comparison_ready(state, rig))
        return;
    const Server servers[] = { rig.ours(), rig.motion() };
    for (auto _ : state) {
        // Both idle at once: what each spends with no client.
        const auto idle = idle_cpu_per_second({ servers[0].pid, servers[1].pid, rig.camera_path() });
        state.counters["camera_path_idle_ms_per_s"] = idle[2] * 1000;
        double cpu_per_client[2] = { 0, 0 };
        for (size_t s = 0; s < 2; ++s) {
            std::string error;
            auto figures = run_streams(servers[s], rig.camera_path(), clients, 0, error);
            if (!figures) {
                state.SkipWithError(error.c_str());
                return;
            }
            const std::string name = servers[s].name;
            const double extra = figures->server_cpu - idle[s] * figures->seconds;
            cpu_per_client[s] = extra / double(clients) / figures->seconds;
            state.counters[name + "_cpu_ms_per_client_s"] = cpu_per_client[s] * 1000;
            state.counters[name + "_idle_ms_per_s"] = idle[s] * 1000;
            state.counters[name + "_fps_min"] = *std::min_element(figures->rates.begin(), figures->rates.end());
            state.counters[name + "_fps_median"] = median_of(figures->rates);
            state.counters[name + "_repeats"] = double(figures->repeats);
            if (s == 0)
                state.counters["camera_path_ms_per_s"] = figures->camera_path_cpu / figures->seconds * 1000;
        }
        state.counters["ratio_cpu"] = cpu_per_client[1] > 0 ? cpu_per_client[0] / cpu_per_client[1] : 0;
        state.SetIterationTime(std::chrono::duration<double>(kRun).count() * 3);
    }
    state.counters["load_1min"] = load_average();
}
BENCHMARK(WebServerStreamClients)->Arg(20)->Arg(100)->ArgName("clients")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void WebServerSlowReader(benchmark::State& state)
{
    if (std::string missing = missing_peer(); !missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    constexpr size_t kNormal = 20;
    ComparisonRig rig;
    if (!comparison_ready(state, rig))
        return;
    for (auto _ : state) {
        for (const Server& server : { rig.ours(), rig.motion() }) {
            std::string error;
            auto figures = run_streams(server, rig.camera_path(), kNormal, 1, error);
            if (!figures) {
                state.SkipWithError(error.c_str());
                return;
            }
            const std::string name = server.name;
            std::vector<double> normal(figures->rates.begin(), figures->rates.begin() + kNormal);
            state.counters[name + "_fps_min"] = *std::min_element(normal.begin(), normal.end());
            state.counters[name + "_fps_median"] = median_of(normal);
            state.counters[name + "_slow_fps"] = figures->rates.back();
            state.counters[name + "_slow_closed"] = double(figures->slow_closed);
            state.counters[name + "_repeats"] = double(figures->repeats);
        }
        state.SetIterationTime(std::chrono::duration<double>(kRun).count() * 2);
    }
    state.counters["load_1min"] = load_average();
}
BENCHMARK(WebServerSlowReader)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
