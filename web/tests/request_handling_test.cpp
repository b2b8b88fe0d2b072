// The request handling over real connections: curl and the raw-socket client
// on loopback addresses of their own against the module on its loop thread.
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/tests/web_server_fixture.h"

#include <clocale>
#include <regex>

namespace kov::web::testing {
namespace {

using kov::testing::count_of;
using kov::testing::curl_get;
using kov::testing::eventually;
using kov::testing::parse_http_response;
using kov::testing::raw_exchange;
using kov::testing::RawHttpClient;

using RequestHandling = WebServerTest;

TEST_F(RequestHandling, CurlGetsTheParsedRequestBack)
{
    // Escapes are decoded in the address, where a%41 becomes aA, but the query stays as sent. The
    // header's name comes back in lower case, with the tab inside its value kept.
    auto response = curl_get("127.0.0.2", port(), "/Cam3/a%41.jpg?x=%41", { "-H", "X-Test: a\tb" });
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("method=GET\n"), std::string::npos);
    EXPECT_NE(response.body.find("address=/Cam3/aA.jpg\n"), std::string::npos);
    EXPECT_NE(response.body.find("query=x=%41\n"), std::string::npos);
    EXPECT_NE(response.body.find("version=HTTP/1.1\n"), std::string::npos);
    EXPECT_NE(response.body.find("x-test=a\tb\n"), std::string::npos);
    EXPECT_EQ(response.header("connection"), "close");
}

TEST_F(RequestHandling, MalformedHeadsAre400OverTheWire)
{
    // The first request needs its length of 21 spelled out, since the zero byte would otherwise
    // end the string. In the second the literal is split so that the b is not taken into the hex
    // escape. The third has a header value that fills the whole head limit by itself, so the head
    // exceeds it.
    const std::string cases[] = {
        std::string("GET /a\0b HTTP/1.0\r\n\r\n", 21),
        "GET / HTTP/1.0\r\nUser-Agent: a\x1b" "b\r\n\r\n",
        "GET / HTTP/1.0\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
    };
    for (const auto& request : cases)
        EXPECT_EQ(parse_http_response(raw_exchange("127.0.0.3", port(), request)).status, 400);
}

TEST_F(RequestHandling, ContentLengthIsAnsweredRefusedOrBadAndTheBodyNeverRead)
{
    struct Case {
        const char* value;
        int status;
    };
    // A well-formed length above 0 gives 501, a malformed one 400, and 0 means no body, so the
    // request is answered. The largest length accepted as a number is 2147483647. The last value
    // is 2 to the power of 40, whose low 32 bits are all zero: a parser that cut it to 32 bits
    // would take it for 0.
    const Case cases[] = {
        { "0", 200 },
        { "5", 501 },
        { "+5", 400 },
        { " 5", 501 }, // leading white space belongs to no value
        { "-1", 400 },
        { "junk", 400 },
        { "5 ", 400 },
        { "2147483647", 501 },
        { "2147483648", 400 },
        { "1099511627776", 400 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The body names an address: were it read as a request, it would be echoed.
        std::string request = std::string("GET /status/404 HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\nGET /x";
        auto response = parse_http_response(raw_exchange("127.0.0.4", port(), request));
        // A request that gets through is answered with the 404 its address asks for, and that
        // counts as 200 in the table. So "0" gives 404 and matches 200, while "5" gives 501 and is
        // compared as it is.
        EXPECT_EQ(response.status == 404 ? 200 : response.status, c.status);
    }
}

TEST_F(RequestHandling, PostTransferEncodingAndOtherMethodsAre501AndHeadHasNoBody)
{
    struct Case {
        const char* request;
        int status;
    };
    // Transfer-Encoding is refused even on a GET, and a request line with no address gives 501
    // rather than 400. The method's case does not matter, as the last entry shows.
    const Case cases[] = {
        { "POST /x HTTP/1.1\r\n\r\n", 501 },
        { "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 501 },
        { "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501 },
        { "PUT /x HTTP/1.1\r\n\r\n", 501 },
        { "GET\r\n\r\n", 501 },
        { "get /x HTTP/1.1\r\n\r\n", 200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto response = parse_http_response(raw_exchange("127.0.0.5", port(), c.request));
        EXPECT_EQ(response.status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(response.body.empty());
        }
    }
    auto head = parse_http_response(raw_exchange("127.0.0.5", port(), "HEAD /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(head.status, 200);
    // The length is announced although no body follows it.
    EXPECT_GT(std::stoi(head.header("content-length")), 0);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(RequestHandling, OneRequestPerConnectionAndAHalfClosedClientIsAnswered)
{
    RawHttpClient pipelined("127.0.0.6", port());
    // Both requests go out in one send, so the second may already lie in the server's buffer when
    // the first is answered. It must be dropped, not served.
    ASSERT_TRUE(pipelined.send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"));
    std::string bytes = pipelined.read_all();
    EXPECT_EQ(count_of(bytes, "HTTP/1.1 "), 1u);
    EXPECT_NE(bytes.find("address=/first"), std::string::npos);
    EXPECT_EQ(bytes.find("/second"), std::string::npos);

    RawHttpClient half_closed("127.0.0.6", port());
    ASSERT_TRUE(half_closed.send("GET /half HTTP/1.0\r\n\r\n"));
    // The server sees the end of the client's data here, and must not take it for a client that
    // has gone: the answer can still be delivered.
    half_closed.shutdown_sending();
    EXPECT_NE(half_closed.read_all().find("address=/half"), std::string::npos);

    // Sent in pieces with pauses: the reader joins them.
    RawHttpClient slow("127.0.0.6", port());
    // The cuts fall inside the method, the address and the line ends. The last one splits the
    // closing blank line, so the end of the head must be found across two reads.
    ASSERT_TRUE(slow.send_pieces({ "GE", "T /sl", "ow HTTP/1.0\r", "\nA: ", "b\r\n\r", "\n" }, std::chrono::milliseconds(20)));
    std::string answer = slow.read_all();
    EXPECT_NE(answer.find("address=/slow"), std::string::npos);
    EXPECT_NE(answer.find("a=b"), std::string::npos);
}

TEST_F(RequestHandling, AClientThatResetsMidResponseDisturbsNoOther)
{
    RawHttpClient leaving("127.0.0.7", port(), 4096);
    ASSERT_TRUE(leaving.send("GET /endless HTTP/1.1\r\n\r\n"));
    // Reading a part first makes sure that the response is under way when the reset comes.
    EXPECT_EQ(leaving.read_some(1000).size(), 1000u);
    leaving.reset();
    // The server notices the reset on its own thread, so the count is polled rather than read
    // once.
    EXPECT_TRUE(eventually([&] { return connections() == 0; }));
    auto response = curl_get("127.0.0.8", port(), "/after");
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("address=/after"), std::string::npos);
}

TEST_F(RequestHandling, EveryStatusOfTheTableHasItsLineDateInEnglishAndConnectionClose)
{
    // The formatter must not care about the process's locale.
    const char* locale = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!locale)
        locale = std::setlocale(LC_ALL, "C.UTF-8");
    struct Case {
        int code;
        const char* line;
    };
    const Case cases[] = {
        { 200, "HTTP/1.1 200 OK" }, { 302, "HTTP/1.1 302 Redirection" }, { 304, "HTTP/1.1 304 Not Modified" },
        { 400, "HTTP/1.1 400 Bad Request" }, { 401, "HTTP/1.1 401 Access Denied" }, { 403, "HTTP/1.1 403 Forbidden" },
        { 404, "HTTP/1.1 404 Not Found" }, { 501, "HTTP/1.1 501 Not Implemented" },
        { 503, "HTTP/1.1 503 Service Unavailable" },
    };
    // The match has to cover the whole header value, so extra text before or after the date fails
    // as well.
    const std::regex english_date(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto response = curl_get("127.0.0.9", port(), "/status/" + std::to_string(c.code), { "-H", "Host: camera.example:16080" });
        EXPECT_EQ(response.status_line, c.line);
        EXPECT_TRUE(std::regex_match(response.header("date"), english_date)) << response.header("date");
        EXPECT_EQ(response.header("connection"), "close");
        // The realm is the Host value without its port: camera.example:16080 becomes
        // camera.example.
        if (c.code == 401) {
            EXPECT_EQ(response.header("www-authenticate"), "Basic Realm=\"camera.example\"");
        }
    }
    // Later tests run in the same process, so the locale is put back.
    std::setlocale(LC_ALL, "C");
}

TEST_F(RequestHandling, TheRealmCarriesNoQuoteOrMarkupOfTheClient)
{
    // The Host value brings a quote and markup of its own. Exactly two quotes may remain in the
    // answer, the pair that encloses the realm.
    auto response = parse_http_response(raw_exchange("127.0.0.9", port(), "GET /status/401 HTTP/1.1\r\nHost: a\"<b>\r\n\r\n"));
    EXPECT_EQ(response.status, 401);
    std::string realm = response.header("www-authenticate");
    EXPECT_EQ(realm.find('<'), std::string::npos);
    EXPECT_EQ(count_of(realm, "\""), 2u);
}

// Limits that need the clock: the head's and the response's time bounds.
class RequestHandlingTimes : public WebServerTest {
protected:
    // Time is moved by advance() in these tests, so bounds of many seconds are reached without
    // waiting for them.
    bool fake_clock() const override { return true; }
};

TEST_F(RequestHandlingTimes, AStalledHeadIsClosedAtTenSecondsAndNotAtNine)
{
    RawHttpClient stalled("127.0.0.10", port());
    // The blank line is missing, so the head stays unfinished however long the server waits.
    ASSERT_TRUE(stalled.send("GET /stalled HTTP/1.1\r\nA: b\r\n"));
    // The connection must be counted before the clock moves. Otherwise its ten seconds could start
    // after the first step, and the check at the end would come too early.
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));
    advance(std::chrono::seconds(9));
    EXPECT_EQ(connections(), 1u);
    // 9 + 1 reaches the bound exactly, and that is enough to close the connection.
    advance(std::chrono::seconds(1));
    EXPECT_EQ(connections(), 0u);
    std::string bytes = stalled.read_all();
    EXPECT_TRUE(bytes.empty()) << "no response for a head that never came whole";
}

TEST_F(RequestHandlingTimes, AReaderThatStopsReadingIsClosedAfterSixtySecondsWithoutProgress)
{
    RawHttpClient idle("127.0.0.11", port(), 4096);
    ASSERT_TRUE(idle.send("GET /endless HTTP/1.1\r\n\r\n"));
    // Without this wait the loop below could see a count of 0 before the server had taken the
    // connection, and end without testing anything.
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));
    // Each step of 60 s ends the response unless it moved meanwhile; once the
    // buffers are full, it cannot.
    EXPECT_TRUE(eventually([&] {
        advance(std::chrono::seconds(60));
        return connections() == 0;
    }));
    EXPECT_TRUE(idle.ended_by_server());
}

// The connection limits, with a head bound long enough to hold connections open.
class RequestHandlingLimits : public WebServerTest {
protected:
    HttpServiceLimits limits() const override
    {
        HttpServiceLimits limits;
        // The held connections never send a head, so the usual bound could close the first ones
        // while the rest are still being opened. The other limits keep their defaults.
        limits.head_time = std::chrono::minutes(10);
        return limits;
    }
};

TEST_F(RequestHandlingLimits, The129thConnectionFromOneAddressIsClosedAtOnceWithOneErrorLine)
{
    // The list owns the clients and keeps their connections open to the end of the test.
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < 128; ++i) {
        held.push_back(std::make_unique<RawHttpClient>("127.0.0.12", port()));
        ASSERT_TRUE(held.back()->connected());
    }
    // Connecting succeeds before the server has counted the connection. If the next client came
    // while the count was still below 128, it would be let in.
    ASSERT_TRUE(eventually([&] { return connections() == 128; }));
    // Two clients are turned away, yet the log may name the address only once, so the second
    // refusal must add no line.
    for (int i = 0; i < 2; ++i) {
        RawHttpClient refused("127.0.0.12", port());
        EXPECT_TRUE(refused.ended_by_server());
    }
    // The limit is kept for each address by itself: another one is served while this one is full.
    auto other = curl_get("127.0.0.13", port(), "/other");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(count_of(error_log(), "127.0.0.12"), 1u);
    EXPECT_EQ(connections(), 128u);
}

} // namespace
} // namespace kov::web::testing
