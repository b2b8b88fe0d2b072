/*
 * Runs CameraHttpFetcher against CameraStandIn, an HTTP server on this machine, and checks the
 * pictures handed over, the outcome, the request heads and the logs. Tests of the running loop use
 * start() and stop() and wait on a PictureCollector, which the fetcher's thread fills; tests of
 * one outcome call fetch_once() directly. The communication log and the proxy come from the saved
 * connection record, so set_connection() is called before the fetcher is built. The last tests
 * cover the URL and the proxy choice made from the records.
 */
#include "camera/camera_http_fetcher.h"

#include "camera/tests/recording_clock.h"
#include "foundation/connection_settings.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kov {
namespace {

using testing::CameraStandIn;
using testing::CameraStandInOptions;
using Answer = CameraStandInOptions::Answer;

// The "Session:23" texts expected from the log depend on this number, so they have to change along
// with it.
constexpr int kFetchedCameraNumber = 3; // its sessions are numbered 23

// Mixes sizes and kinds of JPEG. The order is shared with camera_pictures(), so that a mismatch at
// index i can be reported by its file name.
const std::vector<std::string> kPictureNames { "baseline_640x480.jpg", "second_640x480.jpg", "baseline_800x600.jpg",
    "progressive_640x480.jpg", "grey_640x480.jpg", "exif_800x600.jpg" };

std::vector<std::vector<uint8_t>> camera_pictures()
{
    std::vector<std::vector<uint8_t>> pictures;
    for (const auto& name : kPictureNames)
        pictures.push_back(testing::read_camera_picture(name));
    return pictures;
}

using kov::testing::count_of;
using kov::testing::read_file;

// Every picture the fetcher hands over, for the test thread to wait on.
class PictureCollector {
public:
    // The callback captures this collector and runs on the fetcher's thread, so a collector must
    // outlive its fetcher. The tests declare it first, which destroys it last.
    CameraHttpFetcher::Callbacks callbacks()
    {
        return { [this](JpegPicture&& picture) {
            std::lock_guard lock(m_mutex);
            m_pictures.push_back(std::move(picture));
            m_changed.notify_all();
        } };
    }

    // The first `count` pictures; fewer when they did not come within a
    // generous bound.
    std::vector<JpegPicture> wait_for(size_t count)
    {
        // The predicate is tested before sleeping too, so pictures that came before the call
        // count. The result is a copy cut to `count`, because a running fetcher may have delivered
        // more by then and may go on adding.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_pictures.size() >= count; });
        return std::vector<JpegPicture>(m_pictures.begin(), m_pictures.begin() + std::min(count, m_pictures.size()));
    }

private:
    // Guards m_pictures, which the fetcher's thread writes and the test thread reads.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<JpegPicture> m_pictures;
};

class CameraFetchTest : public testing::MachineTest {
protected:
    // An endpoint at the test camera without a login; tests that need one add it to the result.
    static CameraEndpoint endpoint_for(uint16_t port, const std::string& path)
    {
        CameraEndpoint endpoint;
        endpoint.number = kFetchedCameraNumber;
        endpoint.host = CameraStandIn::host();
        endpoint.port = port;
        endpoint.url_path = path;
        return endpoint;
    }

    // The fetcher is not handed these settings, so they must be saved to the record before it is
    // built. The defaults mean direct access: no modem and no proxy.
    void set_connection(int32_t comm_log, int32_t use_modem = 0, int32_t proxy_on = 0, const std::string& proxy_host = "",
        const std::string& proxy_port = "")
    {
        ConnectionSettings settings;
        settings.SetCommLog(comm_log);
        settings.SetUseModem(use_modem);
        settings.SetHttpProxyOn(proxy_on);
        settings.SetHttpProxyHost(proxy_host);
        settings.SetHttpProxyPort(proxy_port);
        settings.Save();
    }

    std::string log(const char* name) { return read_file(machine().install_root() + "/Data/" + name); }
};

// How the camera answers; the fetcher must cut the same pictures out of all.
struct ServeCase {
    // Each row changes the form of the answer only. The bytes of the pictures stay the same, so
    // one expectation serves all rows.
    const char* name;
    Answer answer;
    bool quote_boundary;
    bool lower_case_headers;
    // When false, the answer does not state the picture's size, so the fetcher has to find its end
    // by other means.
    bool content_length;
    // Sizes of the chunks in which the answer is sent; empty sends it unsplit. Pieces of 1 to 3
    // bytes make header lines and markers arrive in parts.
    std::vector<size_t> piece_sizes;
};

class CameraFetchServing : public CameraFetchTest, public ::testing::WithParamInterface<ServeCase> { };

TEST_P(CameraFetchServing, HandsOverEveryPictureWhole)
{
    const ServeCase& c = GetParam();
    CameraStandInOptions options;
    options.answer = c.answer;
    options.pictures = camera_pictures();
    // A stream answer ends after four pictures, so the fetcher asks again.
    options.stream_pictures = 4;
    options.quote_boundary = c.quote_boundary;
    options.lower_case_headers = c.lower_case_headers;
    options.content_length = c.content_length;
    options.piece_sizes = c.piece_sizes;
    // The pause gives each piece the chance to arrive on its own. Without it TCP could join small
    // pieces, and the splitting would test nothing.
    options.piece_pause_ms = c.piece_sizes.empty() ? 0 : 1;
    CameraStandIn camera(options);

    PictureCollector collector;
    std::string path = c.answer == Answer::SinglePicture ? "/snapshot.jpg" : "/axis-cgi/mjpg/video.cgi?resolution=640x480";
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), path), collector.callbacks());
    fetcher.start();
    // There are six pictures but a stream answer carries four, so a stream row needs at least two
    // requests to get them all. The comparison by index below then also shows that the order holds
    // from one answer to the next.
    std::vector<JpegPicture> pictures = collector.wait_for(options.pictures.size());
    fetcher.stop();

    // Has to stop the test on a shortfall, since the loop reads both lists with the same index.
    ASSERT_EQ(pictures.size(), options.pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(pictures[i].bytes, options.pictures[i]) << kPictureNames[i];
    // Stopping the fetcher does not take back that the camera was reached.
    EXPECT_TRUE(fetcher.connected());

    std::vector<std::string> heads = camera.request_heads();
    ASSERT_FALSE(heads.empty());
    std::string object = path;
    // The 5 is "GET " plus the blank after the path. For "/snapshot.jpg" with its 13 characters,
    // the first 18 are compared, so a longer path that merely begins the same would fail.
    EXPECT_EQ(heads[0].substr(0, 5 + object.size()), "GET " + object + " ");
    // The line ends on both sides make this match a whole header line, not part of another.
    EXPECT_NE(heads[0].find("\r\nUser-Agent: KOVRA ALARM\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\r\nAccept: */*\r\n"), std::string::npos) << heads[0];
    // The endpoint has no login, so none may be offered.
    EXPECT_EQ(heads[0].find("Authorization"), std::string::npos) << heads[0];
}

// Single pictures and streams are each served with a length, without one, and in pieces; the
// streams also with a quoted and a bare boundary.
INSTANTIATE_TEST_SUITE_P(Answers, CameraFetchServing,
    ::testing::Values(ServeCase { "single_with_length", Answer::SinglePicture, false, false, true, {} },
        ServeCase { "single_without_length", Answer::SinglePicture, false, false, false, {} },
        ServeCase { "single_lower_case_split", Answer::SinglePicture, false, true, true, { 1, 3, 1000, 2 } },
        ServeCase { "stream_quoted_boundary", Answer::Stream, true, false, true, {} },
        ServeCase { "stream_unquoted_without_length", Answer::Stream, false, false, false, {} },
        ServeCase { "stream_lower_case_split", Answer::Stream, false, true, true, { 2, 5, 517, 4096, 1 } },
        ServeCase { "stream_quoted_without_length_split", Answer::Stream, true, true, false, { 4096, 3 } }),
    [](const auto& info) { return std::string(info.param.name); });

// Answers that bring no picture: each fetch fails, leaves the camera not
// connected and says why in the communication log.
struct RefusedCase {
    const char* name;
    // The "user:password" that the camera asks for; nullopt lets everyone in.
    std::optional<std::string> camera_login;
    int status;
    // What the fetcher offers. With nullopt, requires_login keeps its default and no user is set.
    std::optional<std::pair<std::string, std::string>> fetcher_login;
    FetchOutcome outcome;
    const char* com_line;
};

class CameraFetchRefused : public CameraFetchTest, public ::testing::WithParamInterface<RefusedCase> { };

// A refused fetch has to show in three places: the outcome, the connection state and one line in
// the communication log.
TEST_P(CameraFetchRefused, FetchFails)
{
    const RefusedCase& c = GetParam();
    // Before the fetcher is built, as the log line checked at the end depends on this flag.
    set_connection(1);
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    options.login = c.camera_login;
    options.status = c.status;
    CameraStandIn camera(options);

    CameraEndpoint endpoint = endpoint_for(camera.port(), "/snapshot.jpg");
    if (c.fetcher_login) {
        endpoint.requires_login = true;
        endpoint.user = c.fetcher_login->first;
        endpoint.password = c.fetcher_login->second;
    }
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint, collector.callbacks());
    EXPECT_EQ(fetcher.fetch_once(), c.outcome);
    EXPECT_FALSE(fetcher.connected());
    EXPECT_TRUE(collector.wait_for(0).empty());
    // Exactly once: a single failed fetch must not log its reason twice. The line end in the
    // search text makes sure that the line stops there.
    EXPECT_EQ(count_of(log("Com.log"), std::string(c.com_line) + "\r\n"), 1u) << log("Com.log");
}

// The login rows set status 200, so their refusal comes from the login alone. A missing login, a
// wrong one, a 404 and a 500 all end as BadStatus with the same log line.
INSTANTIATE_TEST_SUITE_P(Answers, CameraFetchRefused,
    ::testing::Values(RefusedCase { "login_missing", "viewer:secret", 200, std::nullopt, FetchOutcome::BadStatus, "File could not be read !" },
        RefusedCase { "login_wrong", "viewer:secret", 200, std::pair<std::string, std::string>("viewer", "guess"), FetchOutcome::BadStatus,
            "File could not be read !" },
        RefusedCase { "not_found", std::nullopt, 404, std::nullopt, FetchOutcome::BadStatus, "File could not be read !" },
        RefusedCase { "server_error", std::nullopt, 500, std::nullopt, FetchOutcome::BadStatus, "File could not be read !" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraFetchTest, BasicLogInOpensTheCamera)
{
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    // The password holds a colon itself. Basic log-in splits at the first colon, so the rest has
    // to arrive whole.
    options.login = "viewer:se:cret";
    CameraStandIn camera(options);
    CameraEndpoint endpoint = endpoint_for(camera.port(), "/snapshot.jpg");
    endpoint.requires_login = true;
    endpoint.user = "viewer";
    endpoint.password = "se:cret";
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint, collector.callbacks());
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    EXPECT_TRUE(fetcher.connected());
    ASSERT_EQ(collector.wait_for(1).size(), 1u);
    EXPECT_NE(camera.request_heads()[0].find("Authorization: Basic " + CameraStandIn::base64("viewer:se:cret") + "\r\n"), std::string::npos);
}

class CameraFetchScaledTime : public CameraFetchTest {
protected:
    // Ten seconds of time-out pass in two: quick, yet long enough for a
    // loaded machine to deliver what comes before the stall.
    std::string profile_text() const override { return "time_scale = 5\n"; }
};

TEST_F(CameraFetchScaledTime, AnAnswerThatStopsComingFailsAfterTheTimeOut)
{
    // The communication log is needed for the count at the end, which tells the two kinds of stall
    // apart.
    set_connection(1);
    std::vector<uint8_t> picture = testing::read_camera_picture("baseline_640x480.jpg");
    // Where the answer stops decides the outcome. Ten bytes end within the status line, so there
    // is no answer yet and the request counts as failed. After 5000 the head is complete and the
    // picture is not: the fetch stalls, but the camera stays connected.
    struct StallCase {
        size_t stall_after;
        FetchOutcome outcome;
        bool connected;
    };
    // Inside the answer's head, and in the middle of the picture.
    for (const StallCase& c : { StallCase { 10, FetchOutcome::SendFailed, false }, StallCase { 5000, FetchOutcome::Stalled, true } }) {
        SCOPED_TRACE(c.stall_after);
        CameraStandInOptions options;
        options.pictures = { picture };
        options.stall_after = c.stall_after;
        CameraStandIn camera(options);
        PictureCollector collector;
        CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/video.cgi"), collector.callbacks());
        EXPECT_EQ(fetcher.fetch_once(), c.outcome);
        EXPECT_EQ(fetcher.connected(), c.connected);
        EXPECT_TRUE(collector.wait_for(0).empty());
    }
    // One line for two fetches: only the stall inside the head counts as a failed request.
    EXPECT_EQ(count_of(log("Com.log"), "Session:23, HTTP SendRequest false\r\n"), 1u) << log("Com.log");
}

// stop() has to end a fetch that would not end by itself, both while it waits for bytes that do
// not come and while pictures keep coming. If it could not, the call would hang here.
TEST_F(CameraFetchTest, StopEndsAStalledAndAnEndlessAnswer)
{
    std::vector<uint8_t> picture = testing::read_camera_picture("baseline_640x480.jpg");
    for (bool stall : { true, false }) {
        CameraStandInOptions options;
        options.answer = Answer::Stream;
        options.pictures = { picture };
        options.stream_interval_ms = 5;
        if (stall)
            options.stall_after = 2000;
        CameraStandIn camera(options);
        PictureCollector collector;
        CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/video.cgi"), collector.callbacks());
        fetcher.start();
        // Makes sure that a request is under way; stopping earlier would test nothing but an idle
        // loop.
        ASSERT_TRUE(camera.wait_for_requests(1));
        // Three pictures prove that the endless stream is being read when stop() comes. The
        // stalled answer breaks off after 2000 bytes, so there is no picture to wait for.
        if (!stall) {
            ASSERT_EQ(collector.wait_for(3).size(), 3u);
        }
        fetcher.stop();
        EXPECT_FALSE(fetcher.running());
    }
}

TEST_F(CameraFetchTest, AnswerWithoutPicturesEndsTheFetchAndTheConnection)
{
    CameraStandInOptions options;
    // A remainder of 251 is at most 250, so the byte FF (255) cannot occur, and with it no JPEG
    // marker. The fetcher reads 300000 bytes without finding the start of a picture.
    std::vector<uint8_t> garbage(300000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 7 % 251); // never FF D8
    options.pictures = { garbage };
    CameraStandIn camera(options);
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/video.cgi"), collector.callbacks());
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::NoPicture);
    // Unlike a stall in the middle of a picture, which leaves the camera connected, an answer
    // without any picture ends the connection.
    EXPECT_FALSE(fetcher.connected());
}

TEST_F(CameraFetchTest, InvalidUrlAndRefusedConnectionAreLogged)
{
    set_connection(1);
    PictureCollector collector;
    // An empty host, one with a blank inside, and a scheme with a port but no host. Each must fail
    // as an invalid URL and add its own log line, hence the 3 below.
    for (const char* host : { "", "cam era", "http://:81" }) {
        CameraEndpoint endpoint = endpoint_for(80, "/x.jpg");
        endpoint.host = host;
        CameraHttpFetcher invalid(endpoint, collector.callbacks());
        EXPECT_EQ(invalid.fetch_once(), FetchOutcome::InvalidUrl) << host;
    }

    // A port that refuses connections. It is a valid URL, so the failure is a different one and is
    // logged as a failed request. The object has to live until the fetch is done.
    kov::testing::RefusingPort nobody;
    CameraHttpFetcher refused(endpoint_for(nobody.port(), "/x.jpg"), collector.callbacks());
    EXPECT_EQ(refused.fetch_once(), FetchOutcome::SendFailed);

    std::string com = log("Com.log");
    EXPECT_EQ(count_of(com, "Invalid HTTP URL\r\n"), 3u) << com;
    EXPECT_EQ(count_of(com, "Session:23, HTTP SendRequest false\r\n"), 1u) << com;
}

// A peer that takes the request and closes without an answer: the fetch
// fails, and its cause is curl's reason, read before the session goes.
TEST_F(CameraFetchTest, APeerThatClosesWithoutAnAnswerFailsTheFetchWithItsReason)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation above, so the system picks a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Writes the chosen port back into `address`, from which the endpoint is built below. Without
    // it the fetcher would be sent to port 0.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::thread peer([listener] {
        int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0)
            return;
        // The request is read before closing, because closing a socket with unread bytes can reset
        // the connection. This way the fetcher sees an orderly end without an answer.
        char head[4096];
        (void)::recv(connection, head, sizeof head, 0);
        ::close(connection);
    });

    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint_for(ntohs(address.sin_port), "/video.cgi"), collector.callbacks());
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::SendFailed);
    ::shutdown(listener, SHUT_RDWR); // wakes the peer should no request have come
    // Joined before the listener is closed, so that the thread cannot call accept on a descriptor
    // number that has been given away again.
    peer.join();
    ::close(listener);
    EXPECT_FALSE(fetcher.connected());
    EXPECT_NE(fetcher.failure_cause(), "");
}

TEST_F(CameraFetchTest, CommunicationLogFollowsItsFlag)
{
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    CameraStandIn camera(options);
    PictureCollector collector;
    {
        // The block ends this fetcher before the next one is made, so its connection is not shared
        // with the later fetches.
        CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/snapshot.jpg"), collector.callbacks());
        EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    }
    // With the flag off the file must not even be created.
    EXPECT_FALSE(std::filesystem::exists(machine().install_root() + "/Data/Com.log"));

    // Read from the record, so it has to be saved before the second fetcher is built.
    set_connection(1);
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/snapshot.jpg?size=2"), collector.callbacks());
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    std::string com = log("Com.log");
    // One session for both fetches, a request line for each.
    EXPECT_EQ(count_of(com, "...........Session:23, HTTP No proxy, flags=INTERNET_FLAG_DONT_CACHE\r\n"), 1u) << com;
    EXPECT_EQ(count_of(com, "...........Session:23, HTTP Server=127.0.0.1, HTTP_GET=/snapshot.jpg?size=2, "
                            "Flags=INTERNET_FLAG_RELOAD|INTERNET_FLAG_DONT_CACHE|INTERNET_FLAG_NO_AUTO_REDIRECT\r\n"),
        2u)
        << com;
    // One connection for the first fetcher and one for the second, whose two fetches reuse it: 2
    // connections for 3 requests.
    EXPECT_EQ(camera.connections(), 2) << "the first fetcher's connection, then one kept for two requests";
}

TEST_F(CameraFetchTest, SessionCookieIsKeptAndSentAgain)
{
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    options.set_cookie = "KOVRASessionID=42; path=/";
    CameraStandIn camera(options);
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/snapshot.jpg"), collector.callbacks());
    // session_cookie() tells what the last request sent, not what the last answer set. It is
    // therefore still empty after the first fetch, although that answer already brought a cookie.
    EXPECT_EQ(fetcher.session_cookie(), "");
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    EXPECT_EQ(fetcher.session_cookie(), "") << "the first request carried no cookie";
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    std::vector<std::string> heads = camera.request_heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].find("Cookie:"), std::string::npos);
    // Only the name and value go back to the camera; the path attribute is not sent.
    EXPECT_NE(heads[1].find("\r\nCookie: KOVRASessionID=42\r\n"), std::string::npos) << heads[1];
    EXPECT_EQ(fetcher.session_cookie(), "KOVRASessionID=42");
}

// Compares session_cookie() with the Cookie header that the camera really received, whatever it
// holds. Fetch 0 sends none; fetch 1 sends what answer 0 set, and so on, always one answer behind.
TEST_F(CameraFetchTest, SessionCookieIsTheCookieValueOfTheRequestThatBroughtTheAnswer)
{
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    CameraStandIn camera(options);
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/snapshot.jpg"), collector.callbacks());
    // The camera hands out a new cookie with each answer, one of them longer
    // than any buffer of old; each fetch keys with what it sent, whole.
    const std::string cookies[] = { "KOVRASessionID=1", "KOVRASessionID=" + std::string(60, '7'), "other=x",
        "KOVRASessionID=99" };
    for (size_t i = 0; i < std::size(cookies); ++i) {
        options.set_cookie = cookies[i] + "; path=/";
        // Changes the cookie of the next answer while the camera keeps running, so the fetcher
        // stays the same throughout.
        camera.set_options(options);
        ASSERT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
        std::vector<std::string> heads = camera.request_heads();
        // One request for each fetch, which makes heads.back() the request of this round.
        ASSERT_EQ(heads.size(), i + 1);
        std::string sent;
        if (size_t at = heads.back().find("\r\nCookie: "); at != std::string::npos) {
            // sizeof counts the closing null character, so 1 is taken off: the value begins 10
            // characters after the match and runs to the next line end.
            at += sizeof("\r\nCookie: ") - 1;
            sent = heads.back().substr(at, heads.back().find("\r\n", at) - at);
        }
        EXPECT_EQ(fetcher.session_cookie(), sent) << "fetch " << i;
        // From the second fetch on a cookie must be there; otherwise two empty strings would pass
        // as equal.
        if (i > 0) {
            EXPECT_NE(sent, "") << "fetch " << i;
        }
    }
}

// Two fetches of five progressive pictures give ten pictures, all handed over, but just one log
// line. The limit therefore holds across fetches and not only within one answer.
TEST_F(CameraFetchTest, UnknownMarkerIsLoggedAtMostOnceAMinute)
{
    CameraStandInOptions options;
    options.answer = Answer::Stream;
    options.stream_pictures = 5;
    options.pictures = { testing::read_camera_picture("progressive_640x480.jpg") };
    CameraStandIn camera(options);
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/video.cgi"), collector.callbacks());
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    EXPECT_EQ(collector.wait_for(10).size(), 10u);
    EXPECT_EQ(count_of(log("Error.log"), "Unknown jpeg marker\r\n"), 1u);
}

TEST_F(CameraFetchTest, FailedFetchIsRetriedAfterASecond)
{
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    // Each fetch fails, so the loop keeps coming back to its pause.
    options.status = 503;
    CameraStandIn camera(options);
    testing::RecordingClock clock;
    // The requests that had come when each sleep began.
    std::mutex mutex;
    // Has one entry for each sleep, in step with clock.sleeps(), so that a sleep can be assigned
    // to the request it followed. It is filled from the thread that sleeps, hence the mutex.
    std::vector<int> requests_at_sleep;
    clock.on_sleep([&] {
        std::lock_guard lock(mutex);
        requests_at_sleep.push_back(camera.requests());
    });
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/snapshot.jpg"), collector.callbacks());
    fetcher.start();
    // The third request shows that the pauses after the first and the second are complete.
    ASSERT_TRUE(camera.wait_for_requests(3));
    // Stopped before the lists are read, so that no sleep is added in between.
    fetcher.stop();

    std::vector<platform::Millis> sleeps = clock.sleeps();
    std::lock_guard lock(mutex);
    // The loop below pairs the two lists by index, which makes sense only if they are equally
    // long.
    ASSERT_EQ(sleeps.size(), requests_at_sleep.size());
    // The pause after the third request is left out, because stop() may have cut it short.
    for (int request = 1; request <= 2; ++request) {
        // Adds up all sleeps between two requests, so a pause taken in several short steps passes
        // as long as the steps make 1000 ms.
        platform::Millis between { 0 };
        for (size_t i = 0; i < sleeps.size(); ++i)
            if (requests_at_sleep[i] == request)
                between += sleeps[i];
        EXPECT_EQ(between, platform::Millis(1000)) << "after request " << request;
    }
}

// The URL as the camera's record gives it.
TEST(CameraUrl, FollowsHostPortAndPath)
{
    struct UrlCase {
        const char* host;
        int32_t port;
        const char* path;
        const char* url;
    };
    for (const UrlCase& c : {
             UrlCase { "cam.example", 80, "/axis-cgi/mjpg/video.cgi", "http://cam.example/axis-cgi/mjpg/video.cgi" },
             UrlCase { "cam.example", 8080, "/video.cgi", "http://cam.example:8080/video.cgi" },
             UrlCase { "cam.example", 0, "/java.jpg", "http://cam.example:0/java.jpg" },
             UrlCase { "cam.example", 16080, "/Cam0/video.cgi", "http://cam.example:16080/Cam0/video.cgi" },
             UrlCase { "http://cam.example", 80, "/image", "http://cam.example/image" },
             UrlCase { "10.1.2.3", 81, "/getimage", "http://10.1.2.3:81/getimage" },
         }) {
        CameraEndpoint endpoint;
        endpoint.host = c.host;
        endpoint.port = c.port;
        endpoint.url_path = c.path;
        EXPECT_EQ(camera_url(endpoint), c.url);
    }
}

class CameraProxyTest : public CameraFetchTest { };

TEST_F(CameraProxyTest, ProxyChoiceFollowsTheConnectionRecord)
{
    struct ProxyCase {
        int32_t no_connection;
        int32_t use_modem;
        int32_t proxy_on;
        // nullopt means direct access.
        std::optional<std::string> proxy;
    };
    // The modem wins over a proxy that is switched on, as the first row shows. The "no connection"
    // flag changes nothing: the third and fourth rows differ only in it and give the same proxy.
    for (const ProxyCase& c : {
             ProxyCase { 0, 1, 1, std::nullopt },
             ProxyCase { 0, 0, 0, std::nullopt },
             ProxyCase { 0, 0, 1, "10.0.0.8:3128" },
             ProxyCase { 1, 0, 1, "10.0.0.8:3128" }, // "Do not connect" does not stop cameras
             ProxyCase { 1, 1, 0, std::nullopt },
         }) {
        ConnectionSettings settings;
        settings.SetNoConnection(c.no_connection);
        settings.SetUseModem(c.use_modem);
        settings.SetHttpProxyOn(c.proxy_on);
        // Host and port are filled in for all rows, so a missing proxy can only come from the
        // flags.
        settings.SetHttpProxyHost("10.0.0.8");
        settings.SetHttpProxyPort("3128");
        EXPECT_EQ(ProxyChoice::from(settings).proxy, c.proxy) << c.no_connection << c.use_modem << c.proxy_on;
    }
}

TEST_F(CameraProxyTest, ProxyCarriesTheRequestAndPortZeroIsTheDefaultPort)
{
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    // The same test server takes the proxy's part here: it answers whatever it is asked and
    // records the request head.
    CameraStandIn proxy(options);
    set_connection(1, 0, 1, CameraStandIn::host(), std::to_string(proxy.port()));

    CameraEndpoint endpoint;
    endpoint.number = kFetchedCameraNumber;
    // Names under .invalid are reserved and do not resolve, so a fetch that succeeds must have
    // left the lookup to the proxy.
    endpoint.host = "camera.invalid";
    endpoint.port = 0;
    endpoint.url_path = "/java.jpg";
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint, collector.callbacks());
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    ASSERT_EQ(collector.wait_for(1).size(), 1u);
    std::vector<std::string> heads = proxy.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    // A proxy is sent the full URL, not just the path. The port 0 of the endpoint does not appear
    // in it, so the request means the default port.
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET http://camera.invalid/java.jpg HTTP/1.1");
    EXPECT_NE(log("Com.log").find("Session:23, HTTP Proxy=127.0.0.1:" + std::to_string(proxy.port()) + ", flags=INTERNET_FLAG_DONT_CACHE\r\n"),
        std::string::npos);
}

TEST_F(CameraProxyTest, DirectAccessIgnoresTheEnvironmentsProxy)
{
    CameraStandInOptions options;
    options.pictures = camera_pictures();
    CameraStandIn camera(options);
    // Able to answer just like the camera, so the fetch would succeed through it as well. Only the
    // request counts at the end tell which way was taken.
    CameraStandIn environment_proxy(options);
    // curl takes a proxy from the environment unless it is told otherwise. no_proxy is emptied
    // below so that an exemption set on the machine cannot hide that.
    std::string proxy = "http://127.0.0.1:" + std::to_string(environment_proxy.port());
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::setenv("no_proxy", "", 1);
    set_connection(0, 0, 0);
    PictureCollector collector;
    CameraHttpFetcher fetcher(endpoint_for(camera.port(), "/snapshot.jpg"), collector.callbacks());
    // EXPECT and not ASSERT: a failed ASSERT would return before the variables are removed and
    // leave them to later tests in this process.
    EXPECT_EQ(fetcher.fetch_once(), FetchOutcome::Done);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("no_proxy");
    EXPECT_EQ(camera.requests(), 1);
    EXPECT_EQ(environment_proxy.requests(), 0);
}

} // namespace
} // namespace kov
