/*
 * Checks the HTML index page of cameras by comparing the whole written file, byte for byte, with a
 * page assembled here. The expected page is a fixed head, one block per listed camera and a fixed
 * tail. Each test saves camera records through the settings classes, has the page written, then
 * reads it back from the install folder. The fixture has to store the version first, because the
 * head shows it.
 */
#include "camera/camera_index_page.h"

#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"
#include "platform/machine.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace kov;

namespace {

// The version text in here must match the one SetUp stores. Line ends are CRLF and count in the
// comparison, as does each space.
const std::string kHead = "<html>\r\n<head>\r\n<title>KOVRA Alarm</title>\r\n"
                          "<style fprolloverstyle>A:hover {color: #a0a0a0}\r\n</style>\r\n<style>\r\n<!--\r\n"
                          "a            { font-family: Arial; font-size: 10px }\r\n-->\r\n</style>\r\n</head>\r\n"
                          "<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\">\r\n<center>\r\n"
                          "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
                          " <tr>\r\n  <td width=\"33%\"></td>\r\n  <td width=\"33%\">\r\n"
                          "   <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
                          "    <tr>\r\n"
                          "     <td width=\"100%\" align=\"center\"><img border=\"0\" src=\"kovrasmall.jpg\" ></td>\r\n"
                          "    </tr>\r\n    <tr>\r\n"
                          "     <td width=\"100%\" align=\"center\"><font face=\"Arial\" size=\"1\">Version 7.1.2.3"
                          "</font></td>\r\n    </tr>\r\n   </table>\r\n  </td>\r\n"
                          "  <td width=\"34%\"></td>\r\n </tr>\r\n</table>\r\n";

const std::string kTail = "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n <tr>\r\n"
                          "<td width=\"100%\" align=\"center\"><a href=\"History.html\">History log</a></td>\r\n"
                          " </tr>\r\n</table>\r\n\r\n</center>\r\n</body>\r\n</html>\r\n";

// Puts shown_name in as it is, so a caller must pass it already escaped. With n = 3 both links go
// to Cam3/Alarm.html, without zero padding.
std::string row(int n, const std::string& shown_name)
{
    const std::string cam = "Cam" + std::to_string(n);
    return "\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n <tr>\r\n"
           "<td width=\"50%\" align=\"right\"><a href=\""
        + cam
        + "/Alarm.html\" target=\"_blank\"><img id=\"I1image\" src=\"behuizing1.jpg\" border=\"0\" width=\"49\" "
          "height=\"39\"></a></td>\r\n"
          "<td width=\"50%\" align=\"left\"><font face=\"Arial\" size=\"2\"><a href=\""
        + cam + "/Alarm.html\">" + shown_name + " history</a></font> </td>\r\n </tr>\r\n</table>\r\n";
}

// The tests fill this by position, so the order of the fields matters. The name is the raw one,
// before HTML escaping.
struct Camera {
    int number;
    const char* name;
    bool enabled;
    CameraMode mode;
};

class CameraIndexPageTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SettingsStore store;
        store.SetVersion("7.1.2.3");
    }
    // Stores one record under the camera's number; the tests call it once per camera before
    // writing the page.
    void save(const Camera& camera)
    {
        CameraSettings settings;
        settings.SetNumber(camera.number);
        settings.SetName(camera.name);
        settings.SetEnabled(camera.enabled ? 1 : 0);
        settings.SetCameraMode(camera.mode);
        settings.Save();
    }
    std::string page_path() { return platform::machine().install_root + "/Data/index.html"; }
    std::string page() { return kov::testing::read_file(page_path()); }
};

} // namespace

// All cases share one machine, so each pass first removes the camera records of the pass before
// it.
TEST_F(CameraIndexPageTest, ListsEveryEnabledCameraThatIsNotRecordingInRecordOrder)
{
    struct Case {
        const char* what;
        std::vector<Camera> cameras;
        std::string rows;
    };
    // In the ordering case 12 is saved before 3 but 3 is expected first, so neither the order of
    // saving nor a plain text sort, where "12" comes before "3", would pass.
    const std::vector<Case> cases {
        { "no cameras", {}, "" },
        { "enabled, disabled, recording",
            { { 0, "Front", true, CameraMode::Alarming }, { 1, "Back", false, CameraMode::Alarming },
                { 2, "Shed", true, CameraMode::Recording } },
            row(0, "Front") },
        { "surveillance is listed", { { 4, "Hall", true, CameraMode::Surveillance } }, row(4, "Hall") },
        { "record order, numbers without leading zeros",
            { { 12, "Twelve", true, CameraMode::Alarming }, { 3, "Three", true, CameraMode::Alarming } },
            row(3, "Three") + row(12, "Twelve") },
        { "a hostile name is escaped",
            { { 5, "<script>alert('x')</script>&\"", true, CameraMode::Alarming } },
            row(5, "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;") },
    };
    for (const auto& c : cases) {
        SettingsStore store;
        std::string subkey;
        platform::SystemTime last_write;
        // The index stays 0 because each deletion moves the next record to the front; counting up
        // would skip records. The assertion also ends the loop when a deletion fails, as index 0
        // could otherwise return the same record forever.
        while (store.EnumSettingsSubkey(kCamerasList, 0, subkey, last_write))
            ASSERT_TRUE(store.DeleteSettingsSubkey(kCamerasList, subkey));
        for (const auto& camera : c.cameras)
            save(camera);
        ASSERT_TRUE(CameraIndexPage().Write()) << c.what;
        EXPECT_EQ(page(), kHead + c.rows + kTail) << c.what;
    }
}

// Writes a page with six cameras, then one with a single camera to the same path. Overwriting
// without truncating would leave the end of the longer page after the new closing tag.
TEST_F(CameraIndexPageTest, AShorterPageLeavesNoOldBytesBehind)
{
    for (int n = 0; n < 6; ++n)
        save({ n, "A camera with a rather long name", true, CameraMode::Alarming });
    ASSERT_TRUE(CameraIndexPage().Write());
    const size_t long_size = page().size();

    CameraSettings settings;
    // Starts at 1, so camera 0 stays and the second page still has one row.
    for (int n = 1; n < 6; ++n) {
        settings.SetNumber(n);
        settings.Delete();
    }
    ASSERT_TRUE(CameraIndexPage().Write());
    const std::string shorter = page();
    // Confirms that the second page really is shorter; the exact comparison after it is what
    // catches leftover bytes.
    EXPECT_LT(shorter.size(), long_size);
    EXPECT_EQ(shorter, kHead + row(0, "A camera with a rather long name") + kTail);
}
