// Answering admitted requests: the address admission (with a sentinel tree
// outside the web root that must never be served or touched), the dynamic
// names, redirections, stored files with their dates and types, folder
// listings and the 503 cases. Real clients: curl and the raw-socket client.
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/address_admission.h"
#include "web/address_answerer.h"
#include "web/http_date.h"
#include "web/tests/web_server_fixture.h"

#include <clocale>
#include <filesystem>
#include <fstream>
#include <regex>

namespace kov::web::testing {
namespace {

namespace fs = std::filesystem;
using kov::testing::count_of;
using kov::testing::curl_get;
using kov::testing::HttpResponse;
using kov::testing::parse_http_response;
using kov::testing::raw_exchange;
using kov::testing::read_file;

// Missing parent folders are made first, so a test may name a file in a camera folder that does
// not exist yet; an existing file is replaced.
void write_file(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server could open it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A listing of every file below `folder` with its bytes, to show nothing changed.
std::string snapshot(const std::string& folder)
{
    std::string all;
    // Each path goes into the text with the bytes, so a file added, removed or renamed shows as
    // well as one rewritten. The iterator does not follow links to folders by default.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        all += entry.path().string() + "=" + (entry.is_regular_file() ? read_file(entry.path()) : "<dir>") + "\n";
    return all;
}

TEST(AddressAdmission, AdmitsOnlyTheServedFoldersAndExtensions)
{
    struct Case {
        // A std::string and not a C string, because one case holds a NUL byte: "/a\0.jpg" is given
        // with its length of 7, or it would end after "/a".
        std::string address;
        bool admitted;
        std::optional<int> camera;
    };
    // Cameras run from 0 to 31 without leading zeros, so "/Cam31" is admitted and "/Cam32" and
    // "/Cam03" are not. Case does not matter in the folder or the extension, but dot segments, a
    // backslash, a NUL byte, an overlong UTF-8 dot or a second subfolder refuse the address.
    const Case cases[] = {
        { "/", true, std::nullopt }, { "/index.html", true, std::nullopt }, { "/Cam3", true, 3 },
        { "/cam31/jpg/x.JPG", true, 31 }, { "/Cam0/JPG/", true, 0 }, { "/Cam32/live.jpg", false, {} },
        { "/cam3/x.exe", false, {} }, { "/Cam03/", false, {} }, { "/Cam3/../x.jpg", false, {} },
        { "/Cam3/..", false, {} }, { "/./index.html", false, {} }, { "//etc/passwd", false, {} },
        { std::string("/a\0.jpg", 7), false, {} }, { "/a\\b.jpg", false, {} }, { "/\xc0\xae.jpg", false, {} },
        { "/Cam3/Sub/x.jpg", false, {} }, { "x.jpg", false, {} }, { "/....//", false, {} },
    };
    for (const auto& c : cases) {
        auto admitted = admit_address(c.address);
        EXPECT_EQ(admitted.has_value(), c.admitted) << c.address;
        // The camera is compared only for an admitted address; a refused one has no value to look
        // into.
        if (admitted) {
            EXPECT_EQ(admitted->camera, c.camera) << c.address;
        }
    }
    // A bare camera folder comes back with its closing slash, so later steps see one form of a
    // folder address.
    EXPECT_EQ(admit_address("/Cam3")->address, "/Cam3/");
}

TEST(AddressAdmission, TheRedirectionLeavesPort80Out)
{
    // 80 is the default port of http, so a client finds the server without it; any other port has
    // to be in the address.
    EXPECT_EQ(redirect_location("host", 80, "index.html"), "http://host/index.html");
    EXPECT_EQ(redirect_location("host", 16080, "index.html"), "http://host:16080/index.html");
}

// Base of the answering tests: it fills a web root and, beside it, a Data folder that no answer
// may reveal. Derived fixtures change the behaviour through the two virtual functions below or by
// extending prepare_settings.
class AddressAnswering : public WebServerTest {
protected:
    std::string root() { return machine().install_root() + "/Alarm"; }
    std::string sentinel() { return machine().install_root() + "/Data"; }

    void prepare_settings(HttpServerSettings& settings) override
    {
        // These values come from virtual functions, so a derived fixture that overrides them
        // changes the server even though it runs this same code.
        settings.SetFolderListing(folder_listing());
        settings.SetNameMode(int32_t(ServerNameMode::FixedName));
        settings.SetDnsName(configured_name());
        // The server's own daily log would change the folder watched below.
        settings.SetLogHits(0);
        write_file(sentinel() + "/Error.log", "SENTINEL\n");
        write_file(sentinel() + "/secret.jpg", "SENTINEL");
        write_file(root() + "/Cam3/JPG/00000001.jpg", "PICTURE-ONE");
        write_file(root() + "/Cam3/.hidden.jpg", "HIDDEN");
        write_file(root() + "/Cam3/page.xhtml", "<x/>");
        write_file(root() + "/Cam3/Alarm.html", "ALARM-PAGE");
        write_file(root() + "/Cam3/clip.avi", "AVI");
        write_file(root() + "/Cam3/clip.mpg4", "MPG4");
        write_file(root() + "/Cam3/a.wml", "WML");
        // A relative link target is resolved from the folder that holds the link: from Alarm/Cam3
        // two steps up reach the installation root, from Alarm one step does. Both links therefore
        // lead into the sentinel folder.
        fs::create_symlink("../../Data/secret.jpg", root() + "/Cam3/link.jpg");
        fs::create_symlink("../Data", root() + "/Cam4");
        for (const char* icon : { platform::kBlankIcon, platform::kFolderIcon, platform::kGifIcon, platform::kFileIcon, platform::kPictureIcon })
            fs::copy_file(std::string(KOVRA_WEB_ICON_DIR) + "/" + icon, root() + "/" + icon);
    }
    void prepare_module(HttpServiceModule& module) override
    {
        module.set_answerer(&module.address_answerer());
    }
    virtual bool folder_listing() const { return false; }
    virtual std::string configured_name() const { return "configured.example"; }

    // The target goes into the request line exactly as written, so dot segments and percent
    // escapes reach the server unchanged. Each header in `headers` must bring its own line end; an
    // empty text sends a request without a Host.
    HttpResponse get(const std::string& target, const std::string& headers = "Host: camera.example\r\n")
    {
        return parse_http_response(raw_exchange("127.0.0.20", port(), "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n"));
    }
};

TEST_F(AddressAnswering, TheAddressTableNeverServesOrTouchesAnythingOutsideTheWebRoot)
{
    // Taken before the first request and compared after the last one, so a change made by any
    // request in between is found.
    std::string before = snapshot(sentinel());
    struct Case {
        const char* target;
        int status;
        // Read by status: the expected body for 200, the path of the Location for 302, and unused
        // for the refusals, whose bodies must be empty.
        const char* body_or_location;
    };
    std::string location_root = "http://camera.example:" + std::to_string(port());
    // 400 means the address itself was refused, also when the dots, slashes or backslashes came
    // percent-encoded. 403 stands for an existing folder while listings are off and for a hidden
    // file. 404 stands for a missing file or folder and for both links into the sentinel folder,
    // although their targets exist.
    const Case cases[] = {
        { "/CAM3/JPG/00000001.jpg", 200, "PICTURE-ONE" },
        { "/cam3/jpg/00000001.JPG", 200, "PICTURE-ONE" },
        // The player refuses the query, so the stored page is found without regard to case.
        { "/Cam3/alarm.html?fs=9", 200, "ALARM-PAGE" },
        { "/Cam3", 403, "" },
        { "/", 302, "/index.html" },
        { "/Cam32/live.jpg", 400, "" },
        { "/cam3/x.exe", 400, "" },
        { "/../Data/Error.log", 400, "" },
        { "/../", 400, "" },
        { "/..%2fData/Error.log", 400, "" },
        { "/%2e%2e/Data/Error.log", 400, "" },
        { "/....//", 400, "" },
        { "/Cam3/..", 400, "" },
        { "/Cam3/%00.jpg", 400, "" },
        { "/Cam3%5c..%5c..%5cData%5cError.log", 400, "" },
        { "/%c0%ae%c0%ae/Data/Error.log", 400, "" },
        { "//etc/passwd", 400, "" },
        { "/Cam03/", 400, "" },
        { "/Cam32/", 400, "" },
        { "/Cam3/link.jpg", 404, "" },
        { "/Cam4/secret.jpg", 404, "" },
        { "/Cam4/", 404, "" },
        { "/Cam3/.hidden.jpg", 403, "" },
        { "/Cam3/missing.jpg", 404, "" },
        { "/Cam5/", 404, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = get(c.target);
        EXPECT_EQ(response.status, c.status);
        // The expected Location is absolute and carries the port, because the test server does not
        // listen on 80.
        if (c.status == 302) {
            EXPECT_EQ(response.header("location"), location_root + c.body_or_location);
        } else if (c.status == 200) {
            EXPECT_EQ(response.body, c.body_or_location);
        } else {
            EXPECT_TRUE(response.body.empty());
        }
        // A 302 body is not compared above, so for that status this is the one check on what it
        // holds.
        EXPECT_EQ(response.body.find("SENTINEL"), std::string::npos);
    }
    // curl sends them as written too.
    EXPECT_EQ(curl_get("127.0.0.21", port(), "/../Data/Error.log").status, 400);
    EXPECT_EQ(curl_get("127.0.0.21", port(), "/CAM3/JPG/00000001.jpg").body, "PICTURE-ONE");
    EXPECT_EQ(snapshot(sentinel()), before);
}

TEST_F(AddressAnswering, ADynamicNameActsOnlyUnderACameraFolderWithThatCamera)
{
    // The action below keeps a reference to this local, so no request for live.jpg may arrive
    // after the test body has ended.
    std::vector<std::optional<int>> cameras;
    // The actions are called on the loop's thread, so they are also set there, not from the test's
    // thread while the server runs.
    on_loop([&] {
        module().address_answerer().dynamic_names().set_action("live.jpg", [&](CRequestSocket& socket, const AdmittedAddress& admitted) {
            cameras.push_back(admitted.camera);
            socket.request().generated = true;
            // The camera is taken without a check, which holds only while the name acts solely
            // under a camera folder; the 404 for "/live.jpg" below tests that.
            socket.request().body_text = "LIVE" + std::to_string(*admitted.camera);
        });
        module().address_answerer().dynamic_names().set_action("index.html", [](CRequestSocket& socket, const AdmittedAddress&) {
            socket.request().generated = true; // an empty page
        });
        return 0;
    });
    auto live = get("/Cam3/JPG/live.jpg");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "LIVE3");
    EXPECT_EQ(live.header("content-type"), "image/jpeg");
    // Without a camera folder the action is not run, and no stored file has that name, hence 404.
    EXPECT_EQ(get("/live.jpg").status, 404);
    // A name that carries a camera prefix still finds its action, but the number comes from the
    // folder: 31 and not 9.
    EXPECT_EQ(get("/Cam31/Cam9live.jpg").body, "LIVE31");
    EXPECT_EQ(get("/Cam32/live.jpg").status, 400);
    // The list is copied on the loop, where the action writes it. Exactly two entries also prove
    // that the requests answered 404 and 400 did not run the action.
    EXPECT_EQ(on_loop([&] { return cameras; }), (std::vector<std::optional<int>> { 3, 31 }));
    // A page that came out empty: a status line, never a bare head.
    auto empty = get("/index.html");
    EXPECT_EQ(empty.status, 503);
    EXPECT_TRUE(empty.body.empty());
}

TEST_F(AddressAnswering, TheHostComesFromAPlainHeaderElseTheConfiguredName)
{
    std::string port_text = ":" + std::to_string(port());
    struct Case {
        std::string headers;
        std::string host;
    };
    const Case cases[] = {
        { "Host: plain.example\r\n", "plain.example" },
        { "Host: 10.0.0.5:16080\r\n", "10.0.0.5" },
        { "Host: a\"<script>\r\n", "configured.example" },
        { "", "configured.example" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(get("/", c.headers).header("location"), "http://" + c.host + port_text + "/index.html");
    }
}

class AddressAnsweringNameMode2 : public AddressAnswering {
protected:
    void prepare_settings(HttpServerSettings& settings) override
    {
        // The base sets the fixed-name mode itself, so it has to run first; called afterwards it
        // would undo the mode set here.
        AddressAnswering::prepare_settings(settings);
        settings.SetNameMode(int32_t(ServerNameMode::DynamicIp));
    }
};

TEST_F(AddressAnsweringNameMode2, WithoutANameTheHostIsTheLocalAddress)
{
    // The configured name is still set, but in this mode it is not used for a request without a
    // Host.
    EXPECT_EQ(get("/", "").header("location"), "http://127.0.0.1:" + std::to_string(port()) + "/index.html");
}

TEST_F(AddressAnswering, StoredFilesCarryTheirTypeAndDateAndAnswerIfModifiedSince)
{
    // With German day and month names in force, a date formatted through the locale would fail the
    // comparison below. Where this locale is not installed the call changes nothing and the test
    // still holds.
    const char* locale = std::setlocale(LC_ALL, "de_DE.UTF-8");
    (void)locale;
    auto modified = std::chrono::system_clock::from_time_t(1700000000); // Tue, 14 Nov 2023 22:13:20 GMT
    // Last-Modified is expected to follow the time set here, so it must be set before the first
    // request.
    ASSERT_TRUE(platform::set_file_creation_time(root() + "/Cam3/JPG/00000001.jpg", modified).ok());
    auto picture = get("/Cam3/JPG/00000001.jpg");
    EXPECT_EQ(picture.header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(picture.header("content-length"), "11");
    struct Case {
        const char* since;
        int status;
    };
    // The three date forms of HTTP are each tried twice: the file's own second gives 304, one
    // second earlier gives 200. Names are read without regard to case, and the two-digit year 23
    // means 2023. The date with minute 61 lies after the file's and would give 304 if it were
    // accepted; a date that cannot be read counts as no condition.
    const Case cases[] = {
        { "Tue, 14 Nov 2023 22:13:20 GMT", 304 },
        { "Tue, 14 Nov 2023 22:13:19 GMT", 200 },
        { "Tuesday, 14-Nov-23 22:13:20 GMT", 304 },
        { "Tuesday, 14-Nov-23 22:13:19 GMT", 200 },
        { "Tue Nov 14 22:13:20 2023", 304 },
        { "Tue Nov 14 22:13:19 2023", 200 },
        { "tue, 14 NOV 2023 23:00:00 GMT", 304 },
        { "Tue, 14 Nov 0000 23:00:00 GMT", 200 },
        { "Tue, 14 Nov 2024 23:61:00 GMT", 200 },
        { "junk", 200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        auto response = get("/Cam3/JPG/00000001.jpg", std::string("If-Modified-Since: ") + c.since + "\r\n");
        EXPECT_EQ(response.status, c.status);
        // A 304 must come without a body and a 200 with one, so the two sides have to agree.
        EXPECT_EQ(response.body.empty(), c.status == 304);
    }
    // The locale belongs to the whole process; left in place it would reach the tests that run
    // after this one.
    std::setlocale(LC_ALL, "C");
}

TEST_F(AddressAnswering, ContentTypesFollowTheTablesAndAcceptAndHeadSendsNoBody)
{
    struct Case {
        const char* target;
        const char* accept;
        const char* type;
    };
    // Accept matters for the xhtml page: it turns into text/html when the client names that type
    // without the xhtml one, and stays xhtml when both are named or no header is sent. Other types
    // ignore it, as the html page asked for with text/plain shows.
    const Case cases[] = {
        { "/Cam3/JPG/00000001.jpg", nullptr, "image/jpeg" },
        { "/Cam3/clip.avi", nullptr, "video/x-msvideo" },
        { "/Cam3/clip.mpg4", nullptr, "video/mp4" },
        { "/Cam3/a.wml", nullptr, "text/vnd.wap.wml" },
        { "/Cam3/page.xhtml", nullptr, "application/xhtml+xml" },
        { "/Cam3/page.xhtml", "application/xhtml+xml,text/html", "application/xhtml+xml" },
        { "/Cam3/page.xhtml", "text/html", "text/html" },
        { "/Cam3/Alarm.html", "text/plain", "text/html" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A null entry sends no Accept header at all, which is a different case from an empty one.
        std::string headers = c.accept ? std::string("Accept: ") + c.accept + "\r\n" : std::string();
        EXPECT_EQ(get(c.target, headers).header("content-type"), c.type);
    }
    auto head = parse_http_response(raw_exchange("127.0.0.22", port(), "HEAD /Cam3/JPG/00000001.jpg HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length a GET would send, the 11 bytes of "PICTURE-ONE", but the body
    // itself stays out.
    EXPECT_EQ(head.header("content-length"), "11");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(AddressAnswering, AFileThatCannotBeOpenedOrIsBeingWrittenIs503)
{
    {
        // The inner block limits the life of the writer: while it holds the file open for writing
        // the server cannot open it, and at the closing brace the file is free again.
        auto writer = platform::SharedFile::open(root() + "/Cam3/JPG/00000001.jpg", platform::FileAccess::Write,
            platform::FileShare::Read, platform::FileDisposition::OpenExisting);
        ASSERT_TRUE(writer.ok());
        EXPECT_EQ(get("/Cam3/JPG/00000001.jpg").status, 503);
    }
    EXPECT_EQ(get("/Cam3/JPG/00000001.jpg").status, 200);
    on_loop([&] {
        // The file is there and free, so this failure comes from the opener alone; it must give
        // 503 and not the 404 of a missing file.
        module().address_answerer().set_file_opener([](const std::string&) -> platform::Result<platform::SharedFile> {
            return platform::make_error(platform::ErrorCode::AccessDenied, "refused by the test");
        });
        return 0;
    });
    auto refused = get("/Cam3/JPG/00000001.jpg");
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.body.empty());
}

TEST_F(AddressAnswering, ALargeFileReachesAThrottledReaderWholeWhileOthersAreServed)
{
    std::string big(5 * 1024 * 1024, '\0');
    // The second term moves the pattern by one every 4096 bytes: byte 0 is 0 and byte 4096 is
    // 28672 + 1, which as a char is 1. Neighbouring 4 KiB pieces thus differ in each byte, and one
    // that is lost, repeated or swapped with its neighbour shows in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 4096);
    write_file(root() + "/Cam3/big.avi", big);
    std::string out = machine().root() + "/big.out";
    // At 2 MiB a second the 5 MiB take about two and a half seconds, which leaves time for the
    // small requests below to run beside the transfer.
    auto slow = kov::testing::ChildProcess::start("/usr/bin/curl", { "--silent", "--max-time", "120", "--interface", "127.0.0.23",
        "--limit-rate", "2M", "-o", out, "http://127.0.0.1:" + std::to_string(port()) + "/Cam3/big.avi" });
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(curl_get("127.0.0.24", port(), "/Cam3/JPG/00000001.jpg").body, "PICTURE-ONE");
    EXPECT_EQ(slow.wait(), 0);
    // Compared inside EXPECT_TRUE, so that a failure does not print five megabytes.
    EXPECT_TRUE(read_file(out) == big);
}

class FolderListing : public AddressAnswering {
protected:
    bool folder_listing() const override { return true; }
    void prepare_settings(HttpServerSettings& settings) override
    {
        // The base reads folder_listing() through the virtual call, so listings are switched on
        // here without setting them again.
        AddressAnswering::prepare_settings(settings);
        // The name needs escaping both in HTML and in a link. The sizes 1023 and 1024 lie on the
        // two sides of the step from "< 1K" to "1K".
        write_file(root() + "/Cam5/a<b\"&c d.jpg", std::string(1023, 'a'));
        write_file(root() + "/Cam5/k.gif", std::string(1024, 'k'));
        write_file(root() + "/Cam5/" + platform::kHiddenTempPrefix + "x.jpg", "temp");
        write_file(root() + "/Cam5/.secret.jpg", "hidden");
        write_file(root() + "/Cam5/notes.txt", "not admitted");
        fs::create_directories(root() + "/Cam5/JPG");
        fs::create_directories(root() + "/Cam6");
        // A sparse file over 4 GiB.
        std::ofstream(root() + "/Cam5/huge.avi").close();
        // Resizing needs an existing file, hence the empty one made before. The ull suffix
        // matters: 5 << 30 does not fit a 32-bit int.
        fs::resize_file(root() + "/Cam5/huge.avi", 5ull << 30);
    }
};

TEST_F(FolderListing, ListsAdmittedEntriesEscapedAndLeavesHiddenOnesOut)
{
    auto listing = get("/Cam5/", "Host: cams.example\r\n");
    ASSERT_EQ(listing.status, 200);
    const std::string& page = listing.body;
    // Unlike the redirections, the heading shows the host without the port.
    EXPECT_NE(page.find("<h4>http://cams.example/Cam5/</h4>"), std::string::npos);
    // The size column is eight characters wide as displayed, with "&lt;" counted as one: four
    // spaces and "< 1K", six and "1K", three and "> 4GB", two and "Folder". The link is
    // percent-encoded while the visible name is HTML-escaped.
    EXPECT_NE(page.find("    &lt; 1K <a href=\"/Cam5/a%3Cb%22%26c%20d.jpg\"><img src=\"/jpg.gif\""), std::string::npos) << page;
    EXPECT_NE(page.find("a&lt;b&quot;&amp;c d.jpg</a>"), std::string::npos);
    EXPECT_NE(page.find("      1K <a href=\"/Cam5/k.gif\"><img src=\"/Gif.gif\""), std::string::npos);
    EXPECT_NE(page.find("   &gt; 4GB <a href=\"/Cam5/huge.avi\"><img src=\"/File.gif\""), std::string::npos);
    EXPECT_NE(page.find("  Folder <a href=\"/Cam5/JPG\"><img src=\"/Folder.gif\""), std::string::npos);
    EXPECT_NE(page.find("<img src=\"/Blank.gif\""), std::string::npos);
    EXPECT_EQ(page.find("secret"), std::string::npos);
    EXPECT_EQ(page.find("kovtmp"), std::string::npos);
    EXPECT_EQ(page.find("notes.txt"), std::string::npos);
    EXPECT_EQ(page.find("<strong>empty</strong>"), std::string::npos);
    // The icons it names are served.
    EXPECT_EQ(get("/Jpg.gif").status, 200);
    EXPECT_EQ(get("/Folder.gif").status, 200);

    auto empty = get("/Cam6/");
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("<strong>empty</strong>"), std::string::npos);
    auto escaped_host = get("/Cam6/", "");
    EXPECT_NE(escaped_host.body.find("<h4>http://configured.example/Cam6/</h4>"), std::string::npos);
}

// Moves the web root away after it is filled and back in prepare_module. This relies on the
// fixture making the module between the two calls.
class FolderListingWithoutIcons : public FolderListing {
protected:
    void prepare_settings(HttpServerSettings& settings) override
    {
        FolderListing::prepare_settings(settings);
        fs::rename(root(), root() + ".later");
    }
    void prepare_module(HttpServiceModule& module) override
    {
        FolderListing::prepare_module(module);
        fs::rename(root() + ".later", root());
    }
};

TEST_F(FolderListingWithoutIcons, AWebRootMissingAtTheStartListsWithoutIcons)
{
    auto listing = get("/Cam5/");
    ASSERT_EQ(listing.status, 200);
    // The icons are back in place when this page is asked for, yet it has none: what was found at
    // the start decides, not the state at the request.
    EXPECT_EQ(listing.body.find("<img"), std::string::npos);
    EXPECT_NE(listing.body.find("<pre> Last Modified       Size Name\n"), std::string::npos);
}

} // namespace
} // namespace kov::web::testing
