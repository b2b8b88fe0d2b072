/*
 * Checks the text logs and the history page byte for byte, with the clock fixed and the time zone
 * set so that the stamps are known in advance. A HistoryLogger writes its lines into files under
 * the test machine's Data folder; lines with an alarm word also go into an extract, a file of the
 * last five and the web page. A second fixture opens a window and checks the notice that a written
 * line sends to it. The fake clock is global, so the first fixture installs it once the machine is
 * set up and withdraws it before the machine is torn down.
 */
#include "foundation/history_logger.h"
#include "foundation/markup_escape.h"

#include "platform/machine.h"
#include "platform/window_directory.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/window_thread.h"
#include "tests/support/wait_and_read.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

using namespace kov;

namespace {

using kov::testing::read_file;

void write_file(const std::string& path, const std::string& content)
{
    // An output stream creates no folders, so the parent comes first. The temporary stream closes
    // at the end of its statement, so the file is complete on return.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Two hours east of UTC, no daylight saving, whatever the machine says.
class HistoryTimeZone {
public:
    // POSIX counts the TZ offset westward, so "XST-2" lies two hours east and 14:05 UTC becomes
    // 16:05. The C library takes up the changed variable through tzset.
    HistoryTimeZone()
    {
        ::setenv("TZ", "XST-2", 1);
        ::tzset();
    }
    ~HistoryTimeZone()
    {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// Saturday 7 March 2009, 14:05:09 UTC.
platform::SystemTime fixed_time()
{
    using namespace std::chrono;
    return sys_days(year(2009) / 3 / 7) + hours(14) + minutes(5) + seconds(9);
}

// Both stamps stand for fixed_time(); only the UTC form names its zone.
constexpr char kLocalStamp[] = "16:05:09 March 07 2009 ...........";
constexpr char kUtcStamp[] = "14:05:09 UTC March 07 2009 ...........";

constexpr char kPageStart[] = "<html><head><META HTTP-EQUIV=\"Refresh\" CONTENT=\"15\"><style fprolloverstyle>A:hover {color: "
                              "#a0a0a0}</style><style><!--a            { font-family: Arial; font-size: 10px }--></style>"
                              "<title>History</title></head><body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\">"
                              "<p><font face='Arial' size='1'>";
constexpr char kPageEnd[] = "<a href=\"index.html\">Alarm home</a></font></p></body></html>";

class HistoryLoggerTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        platform::set_clock_for_testing(&m_clock);
    }
    void TearDown() override
    {
        // m_clock is destroyed with the fixture after TearDown, so the global pointer to it must
        // be cleared by now.
        platform::set_clock_for_testing(nullptr);
        MachineTest::TearDown();
    }

    static std::string data(const char* file) { return platform::machine().install_root + "/Data/" + file; }
    static std::string page() { return platform::machine().install_root + "/Alarm/History.html"; }

    HistoryTimeZone m_zone;
    platform::FakeClock m_clock { fixed_time() };
};

} // namespace

TEST_F(HistoryLoggerTest, LinesAreStampedInLocalTimeOrInUtcAsTheGlobalStateSays)
{
    HistoryLogger local;
    local.Write("State ON");
    // The line break inside the text is dropped without a space in its place, which keeps one
    // entry on one line; the logger adds its own \r\n at the end.
    local.WriteError("Camera 1\r\nlost");
    EXPECT_EQ(read_file(data("History.log")), std::string(kLocalStamp) + "State ON\r\n");
    EXPECT_EQ(read_file(data("Error.log")), std::string(kLocalStamp) + "Camera 1lost\r\n");
    EXPECT_FALSE(std::filesystem::exists(data("Ahistory.log"))) << "no alarm word, no extract";

    SettingsStore().SetUseUtc(1);
    HistoryLogger utc;
    utc.Write("two\r\nlines made one");
    EXPECT_EQ(read_file(data("History.log")),
        std::string(kLocalStamp) + "State ON\r\n" + kUtcStamp + "twolines made one\r\n");
}

TEST_F(HistoryLoggerTest, AnAlarmLineRebuildsLast5AndTheHistoryPage)
{
    HistoryLogger logger;
    std::string all;
    for (int i = 1; i <= 3; ++i) {
        const std::string text = "Motion on camera " + std::to_string(i);
        logger.Write(text);
        all += kLocalStamp + text + "\r\n";
    }
    EXPECT_EQ(read_file(data("Ahistory.log")), all);
    EXPECT_EQ(read_file(data("Last5.log")), all) << "fewer than five lines: all of them";

    logger.Write("State ON"); // not an alarm line
    std::vector<std::string> lines;
    for (int i = 4; i <= 10; ++i) {
        // Number 7 carries markup and ends in END. The log files keep it raw, while the page must
        // escape it and close the line with a rule instead of a <br>.
        const std::string text = i == 7 ? "Alarm <b>Loop & 2</b> END" : "Alarm " + std::to_string(i);
        logger.Write(text);
        lines.push_back(kLocalStamp + text);
    }
    std::string last5;
    // Seven lines were added, so this takes indexes 2 to 6, which are alarms 6 to 10. Alarm 7 is
    // among them, unescaped.
    for (size_t i = lines.size() - 5; i < lines.size(); ++i)
        last5 += lines[i] + "\r\n";
    EXPECT_EQ(read_file(data("Last5.log")), last5);

    std::string expected = kPageStart;
    for (int i = 1; i <= 3; ++i)
        expected += std::string(kLocalStamp) + "Motion on camera " + std::to_string(i) + "<br>";
    for (size_t i = 0; i < lines.size(); ++i) {
        // Index 3 is alarm 7, since the vector starts at alarm 4.
        if (i == 3)
            expected += std::string(kLocalStamp) + "Alarm &lt;b&gt;Loop &amp; 2&lt;/b&gt; END<hr></hr>";
        else
            expected += lines[i] + "<br>";
    }
    expected += kPageEnd;
    EXPECT_EQ(read_file(page()), expected);
    EXPECT_EQ(read_file(data("Ahistory.log")).find("State ON"), std::string::npos);
}

TEST_F(HistoryLoggerTest, TheHistoryPageShowsTheWholeLinesOfTheLast2048Bytes)
{
    // Fifty lines of 100 bytes: the last 2048 bytes start inside line 29.
    std::string extract;
    for (int i = 0; i < 50; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "Alarm %02d %s", i, i == 40 ? "END" : "");
        std::string text = line;
        text.resize(98, i == 40 ? ' ' : '.');
        if (i == 40)
            text.replace(95, 3, "END");
        extract += text + "\r\n";
    }
    ASSERT_EQ(extract.size(), 5000u);
    write_file(data("Ahistory.log"), extract);

    HistoryLogger().WriteHtml();
    std::string expected = kPageStart;
    for (int i = 30; i < 50; ++i)
        expected += extract.substr(size_t(i) * 100, 98) + (i == 40 ? "<hr></hr>" : "<br>");
    expected += kPageEnd;
    EXPECT_EQ(read_file(page()), expected);
}

TEST_F(HistoryLoggerTest, TheCommunicationLogIsWrittenOnlyWhileItsFlagIsSet)
{
    HistoryLogger logger;
    logger.WriteCom("USER guest");
    EXPECT_FALSE(std::filesystem::exists(data("Com.log")));

    // The logger made before this change must follow it, and the later switch back too, so the
    // flag cannot be read just once at construction.
    ConnectionSettings settings;
    settings.SetCommLog(1);
    settings.Save();
    // The text brings its own line end, yet the file must hold only one.
    logger.WriteCom("PASS\r\n");
    EXPECT_EQ(read_file(data("Com.log")), std::string(kLocalStamp) + "PASS\r\n");

    settings.SetCommLog(0);
    settings.Save();
    logger.WriteCom("QUIT");
    EXPECT_EQ(read_file(data("Com.log")), std::string(kLocalStamp) + "PASS\r\n");
}

TEST(HtmlEscaped, MarkupInANameIsShownNotObeyed)
{
    // The ampersands of the inserted entities must not be escaped a second time: < becomes &lt;
    // and not &amp;lt;.
    EXPECT_EQ(html_escaped("Cam <script>\"x\" & 'y'</script>"),
        "Cam &lt;script&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/script&gt;");
    EXPECT_EQ(html_escaped("plain 12:00"), "plain 12:00");
}

namespace {

using kov::testing::RecordingWindow;
using kov::testing::WindowThread;

class LogWindowNoticeTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp, so neither the machine setup below nor the test body runs.
        if (!kov::testing::running_as_root())
            GTEST_SKIP() << "on the NT family only LocalSystem's lines are announced";
        MachineTest::SetUp();
    }
    static std::string history_log() { return platform::machine().install_root + "/Data/History.log"; }
};

} // namespace

TEST_F(LogWindowNoticeTest, AServiceLineTellsTheOpenWindowWhichFileChanged)
{
    RecordingWindow window;
    WindowThread thread(kHistoryLogWindowTitle, window);
    ASSERT_TRUE(thread.registered);

    // The count is read straight after Write, so the notice must have reached the window's thread
    // by the time Write returns.
    HistoryLogger().Write("State ON");
    EXPECT_EQ(window.count, 1);
    EXPECT_EQ(window.last_code, 1u);
    // The zero is appended as a counted string, because a plain "\0" literal would add nothing.
    EXPECT_EQ(window.last_data, history_log() + std::string(1, '\0')) << "the full path with its zero";
    EXPECT_NE(read_file(history_log()).find("State ON\r\n"), std::string::npos);
}
