/*
 * Runs the camera search against fake capture devices and compares the camera records it leaves
 * behind. A test fills m_devices, and where needed writes older records, before it calls search();
 * stored() then reads the records back for the comparison. The fixture routes prompts to a
 * recorder, so a test can also check what the user was told. The last two tests leave the search
 * out and check how device names are narrowed to 8-bit text and matched.
 */
#include "camera/module/camera_list.h"
#include "camera/module/camera_search.h"
#include "camera/module/tests/camera_module_fakes.h"
#include "camera/module/video_input.h"
#include "platform/computer_name.h"
#include "platform/prompt.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

using namespace kov;
using namespace kov::testing;

namespace {

// Answers Ok at once, so a search that prompts goes on without a user. The texts stay in the order
// shown until a test clears them.
class RecordingPrompter final : public platform::Prompter {
public:
    platform::PromptAnswer show(const platform::PromptRequest& request) override
    {
        texts.push_back(request.text);
        return platform::PromptAnswer::Ok;
    }
    std::vector<std::string> texts;
};

// The part of a camera record that the tests compare. The defaulted equality covers each field, so
// a change in any of them fails the comparison.
struct Stored {
    int number;
    std::string name;
    std::string device;
    std::string display_name;
    int enabled;
    int ip;
    bool operator==(const Stored&) const = default;
};

// Googletest finds this operator by argument lookup and prints readable records when a comparison
// fails.
std::ostream& operator<<(std::ostream& out, const Stored& s)
{
    return out << s.number << " '" << s.name << "' '" << s.device << "' '" << s.display_name << "' enabled=" << s.enabled
               << " ip=" << s.ip;
}

class CameraSearchTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        platform::set_prompter(&m_prompter);
    }
    void TearDown() override
    {
        // The prompter is a member of the fixture, so the pointer to it is taken back before the
        // fixture is destroyed.
        platform::set_prompter(nullptr);
        MachineTest::TearDown();
    }

    // The records as the store lists them.
    std::vector<Stored> stored()
    {
        SettingsStore store;
        std::vector<Stored> records;
        // Loads each record anew by its number, so a test sees what was saved and not an object it
        // still holds.
        for (int32_t number : camera_record_numbers(store)) {
            CameraSettings settings;
            settings.SetNumber(number);
            settings.Load();
            records.push_back({ number, settings.GetName(), settings.GetDeviceName(), settings.GetDeviceDisplayName(),
                settings.GetEnabled(), settings.GetIsIpCamera() });
        }
        return records;
    }

    void search()
    {
        // A new object for each search, so a second search can know the first one's cameras only
        // from the records.
        CameraSearch search;
        search.FindCameras();
    }

    FakeVideoDevices m_devices;
    RecordingPrompter m_prompter;
};

} // namespace

TEST_F(CameraSearchTest, EachNewDeviceGetsAnEnabledRecordOfThisComputer)
{
    m_devices.devices = { { "/dev/video0", "Integrated Camera", "usb-1" }, { "/dev/video2", "C920", "usb-2" } };
    search();
    // Numbers count from 0 and names from 1, so record 0 is "Camera 1". The card name becomes the
    // device name and the node becomes the display name.
    EXPECT_EQ(stored(), (std::vector<Stored> { { 0, "Camera 1", "Integrated Camera", "/dev/video0", 1, 0 },
                            { 1, "Camera 2", "C920", "/dev/video2", 1, 0 } }));
    CameraSettings first;
    first.SetNumber(0);
    first.Load();
    EXPECT_EQ(first.GetComputer(), platform::computer_name());
    EXPECT_EQ(first.GetNumber(), 0);
    EXPECT_EQ(first.GetLeaveSound(), 0) << "the search's own defaults";
    EXPECT_EQ(first.GetEnterSound(), 0);
    EXPECT_TRUE(m_prompter.texts.empty());
}

TEST_F(CameraSearchTest, ASecondSearchKeepsTheOlderRecordsAndAddsNone)
{
    m_devices.devices = { { "/dev/video0", "Integrated Camera", "usb-1" }, { "/dev/video2", "C920", "usb-2" } };
    search();
    // Record 1 belongs to /dev/video2. With a new name it must still be recognised by its device,
    // and the search must not put "Camera 2" back.
    CameraSettings renamed;
    renamed.SetNumber(1);
    renamed.Load();
    renamed.SetName("Hall");
    renamed.Save();
    auto before = stored();

    search();

    EXPECT_EQ(stored(), before);
}

TEST_F(CameraSearchTest, NewCamerasTakeTheFirstFreeNumberAndName)
{
    // Numbers 0 and 2 are taken, so the first device fills the gap at 1 and the second goes to 3.
    // The written records are IP cameras without a node, so neither device is a duplicate of them.
    write_camera_record({ 0, "Camera 1" });
    write_camera_record({ 2, "Camera 3" });
    m_devices.devices = { { "/dev/video0", "Integrated Camera", "" }, { "/dev/video1", "C920", "" } };
    search();
    EXPECT_EQ(stored(), (std::vector<Stored> { { 0, "Camera 1", "AXIS-MJPEG", "", 1, 1 },
                            { 1, "Camera 2", "Integrated Camera", "/dev/video0", 1, 0 },
                            { 2, "Camera 3", "AXIS-MJPEG", "", 1, 1 },
                            { 3, "Camera 4", "C920", "/dev/video1", 1, 0 } }));
}

TEST_F(CameraSearchTest, DuplicatesAreTheSameNodeOnTheSameComputerAndPin)
{
    // An empty computer means this one and "upper" means this one's name in capitals; other text
    // is used as it stands. kept_new tells whether the search's record stays beside the old one.
    struct Case {
        const char* name;
        const char* computer;
        int capture_pin;
        bool ip;
        bool kept_new;
    } cases[] = {
        { "the same device", "", 0, false, false },
        { "the computer in other letters", "upper", 0, false, false },
        { "another computer", "elsewhere", 0, false, true },
        { "another pin", "", 1, false, true },
        { "an IP camera with the node as its display name", "", 0, true, true },
    };
    m_devices.devices = { { "/dev/video0", "Integrated Camera", "" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case leaves at most the old record at 0 and a new one at 1. Both go, so that the next
        // case starts from an empty list.
        for (int number : { 0, 1 }) {
            CameraSettings old;
            old.SetNumber(number);
            old.Delete();
        }
        std::string computer = platform::computer_name();
        if (std::string(c.computer) == "upper")
            for (auto& ch : computer)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        else if (*c.computer)
            computer = c.computer;
        // The card name is not set on the old record, so a match has to come from the node, the
        // computer and the pin.
        CameraSettings existing;
        existing.SetNumber(0);
        existing.SetName("Old");
        existing.SetIsIpCamera(c.ip ? 1 : 0);
        existing.SetDeviceDisplayName("/dev/video0");
        existing.SetComputer(computer);
        existing.SetCapturePin(c.capture_pin);
        existing.Save();

        search();

        auto records = stored();
        // Stops here when the list is empty, as records[0] below would then read past its end.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].name, "Old") << "the older record stays";
        EXPECT_EQ(records.size(), c.kept_new ? 2u : 1u);
    }
}

TEST_F(CameraSearchTest, WithoutDevicesOrWithoutAListTheUserIsToldAndNothingIsWritten)
{
    struct Case {
        const char* name;
        bool broken;
        const char* text;
    } cases[] = {
        { "no devices", false, kNoCaptureHardwareText },
        { "no enumerator", true, kNoDeviceEnumeratorText },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture: without this the second case would also see the first one's
        // text.
        m_prompter.texts.clear();
        m_devices.devices.clear();
        m_devices.broken = c.broken;
        search();
        // Comparing the whole list also proves that the user is told just once.
        EXPECT_EQ(m_prompter.texts, (std::vector<std::string> { c.text }));
        EXPECT_TRUE(stored().empty());
    }
}

TEST_F(CameraSearchTest, AFullListTakesNoMoreCameras)
{
    // Takes every number from 0 to kMaxCameras - 1 with IP cameras. The device is no duplicate of
    // them, so only the lack of a free number can keep it out.
    for (int number = 0; number < kMaxCameras; ++number)
        write_camera_record({ number, "IP" });
    m_devices.devices = { { "/dev/video0", "Integrated Camera", "" } };
    search();
    auto records = stored();
    EXPECT_EQ(records.size(), size_t(kMaxCameras));
    // The count alone would miss a replaced record; a local camera would show here with ip 0.
    for (const auto& record : records)
        EXPECT_EQ(record.ip, 1);
}

TEST_F(CameraSearchTest, ADeviceIsConnectedWhenItsNarrowedNameMatchesWhole)
{
    // The second card name is UTF-8: the bytes C3 A9 are U+00E9, which narrows to the single byte
    // E9. The name therefore matches with E9 and not in its UTF-8 form.
    m_devices.devices = { { "/dev/video0", "USB Camera", "" }, { "/dev/video1", "Cam\xc3\xa9ra", "" } };
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        { "USB Camera", true },
        { "usb camera", false },
        { "USB Camera ", false },
        { "USB", false },
        { "", false },
        { "Cam\xe9ra", true },
        { "Cam\xc3\xa9ra", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevicePresent(c.name), c.expected) << c.name;
    // The devices are still in the fake's list, so the false comes from the failed listing and not
    // from a missing name.
    m_devices.broken = true;
    EXPECT_FALSE(DevicePresent("USB Camera")) << "no list, no device";
}

// Narrowing loses information: U+20AC and U+00AC both end as the byte AC, so two different device
// names can become equal.
TEST(NarrowDeviceName, KeepsTheLowByteOfEachCharacter)
{
    struct Case {
        const char* utf8;
        const char* narrowed;
    } cases[] = {
        { "USB Camera", "USB Camera" },
        { "Cam\xc3\xa9ra", "Cam\xe9ra" },
        { "\xe2\x82\xac", "\xac" },          // U+20AC keeps its low byte
        { "\xf0\x9f\x93\xb7", "\xf7" },      // U+1F4F7
        { "bad \xc3", "bad \xc3" },          // cut off: kept as it is
        { "bad \xff byte", "bad \xff byte" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(narrow_device_name(c.utf8), c.narrowed) << c.utf8;
}
