/*
 * Drives the camera settings object through its setters, then checks what reaches the settings
 * store, byte by byte and at fixed offsets. A camera's number picks its subkey below CAM32, so a
 * test sets the number before it loads, saves or deletes. The general data, the network data and
 * the detection mask travel as three separate values, Binary1, Binary2 and Binary3. Later tests
 * cover the table of network camera types and the bit layout of the mask, which need no stored
 * record.
 */
#include "foundation/camera_settings.h"
#include "foundation/tests/record_test_support.h"
#include "foundation/tests/store_test_support.h"
#include "platform/named_mutex.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace kov;
using kov::testing::int_at;
using kov::testing::stored_record;
using kov::testing::text_at;

namespace {

class CameraSettingsTest : public kov::testing::MachineTest { };

// Walks the subkeys by index from zero until the store reports no more, so a store without cameras
// gives an empty list. It opens its own store and sees what was written, not what a camera object
// holds. Callers compare the list with an exact vector, so the order of enumeration matters too.
std::vector<std::string> camera_subkeys()
{
    SettingsStore store;
    std::vector<std::string> names;
    std::string name;
    platform::SystemTime written;
    for (size_t i = 0; store.EnumSettingsSubkey("CAM32", i, name, written); ++i)
        names.push_back(name);
    return names;
}

} // namespace

TEST_F(CameraSettingsTest, FieldsAreSavedAtTheirOffsetsInTheThreeValues)
{
    CameraSettings camera;
    // The number goes to two places: it becomes the three-digit subkey 007 and the integer at
    // offset 0 of the general record.
    camera.SetNumber(7);
    camera.SetDeviceDisplayName("@device:pnp:video0");
    camera.SetMaskEnabled(1);
    camera.SetDeviceName("USB camera");
    camera.SetTimeInPicture(1);
    camera.SetCapturePin(2);
    camera.SetName("Front door");
    camera.SetFramesPerSecond(9);
    camera.SetMatrixSize(16);
    camera.SetSensitivity(8);
    camera.SetJpegQuality(60);
    camera.SetDeviceCount(3);
    camera.SetFrameRect({ 0, 0, 640, 480 });
    // Enabled, NoLeaveDelay and NoEnterDelay are 1 by default, so a stored 0 proves that the
    // setter's value was saved.
    camera.SetEnabled(0);
    camera.SetLeaveSeconds(40);
    camera.SetNoLeaveDelay(0);
    camera.SetLeaveSound(0);
    camera.SetEnterSeconds(50);
    camera.SetNoEnterDelay(0);
    camera.SetEnterSound(0);
    camera.SetVideoInput(4);
    camera.SetComputer("guardhouse");
    camera.SetCameraMode(CameraMode::Recording);
    camera.SetRotate180(1);
    camera.SetIsIpCamera(1);
    camera.SetUserName("viewer");
    camera.SetPassword("pw");
    camera.SetRequiresLogin(1);
    camera.SetHostName("cam7.example.invalid");
    camera.SetUrlPath("/snapshot.jpg");
    camera.SetPort(8080);
    camera.Mask().SetExcluded(1, 3, 16, true);
    camera.Save();

    const auto general = stored_record("CAM32\\007", "Binary1", 1136);
    // The size check must stop the test, because the reads below index up to offset 1132 and would
    // run past a shorter vector.
    ASSERT_EQ(general.size(), 1136u);
    struct IntField {
        size_t offset;
        int32_t value;
    };
    // The frame rectangle takes four integers in a row, 816 to 828, which is why 0, 0, 640 and 480
    // stand there. The 100000 at offset 800 is passed to no setter above.
    for (const IntField& field : std::initializer_list<IntField> { { 0, 7 }, { 256, 1 }, { 516, 1 }, { 520, 2 },
             { 784, 9 }, { 788, 16 }, { 792, 8 }, { 800, 100000 }, { 808, 60 }, { 812, 3 }, { 816, 0 }, { 820, 0 },
             { 824, 640 }, { 828, 480 }, { 832, 0 }, { 836, 40 }, { 840, 0 }, { 844, 0 }, { 848, 50 }, { 852, 0 },
             { 856, 0 }, { 868, 4 }, { 1124, 1 }, { 1128, 0 }, { 1132, 1 } })
        EXPECT_EQ(int_at(general, field.offset), field.value) << "offset " << field.offset;
    // Offset plus room leads to the next integer: 4 + 252 = 256, 264 + 252 = 516, 524 + 260 = 784
    // and 876 + 248 = 1124. A text field that grew would shift the integers behind it.
    EXPECT_EQ(text_at(general, 4, 252), "@device:pnp:video0");
    EXPECT_EQ(text_at(general, 264, 252), "USB camera");
    EXPECT_EQ(text_at(general, 524, 260), "Front door");
    EXPECT_EQ(text_at(general, 876, 248), "guardhouse");

    // The texts are packed between the integers in the same way: 4 + 32 + 32 = 68 and 72 + 260 +
    // 260 = 592, where the port fills the last four bytes of the 596.
    const auto ip = stored_record("CAM32\\007", "Binary2", 596);
    ASSERT_EQ(ip.size(), 596u);
    EXPECT_EQ(int_at(ip, 0), 1);
    EXPECT_EQ(text_at(ip, 4, 32), "viewer");
    EXPECT_EQ(text_at(ip, 36, 32), "pw");
    EXPECT_EQ(int_at(ip, 68), 1);
    EXPECT_EQ(text_at(ip, 72, 260), "cam7.example.invalid");
    EXPECT_EQ(text_at(ip, 332, 260), "/snapshot.jpg");
    EXPECT_EQ(int_at(ip, 592), 8080);

    const auto mask = stored_record("CAM32\\007", "Binary3", 512);
    // 512 bytes hold 4096 bits, one for each cell of a 64 x 64 grid. The value keeps this size for
    // smaller grids as well.
    ASSERT_EQ(mask.size(), 512u);
    EXPECT_EQ(mask[2], 0x08) << "cell 19 of a 16 x 16 grid: byte 2, bit 3";

    // A second object is used so that the values can come from the store alone and not from the
    // memory of the one that saved them.
    CameraSettings reloaded;
    reloaded.SetNumber(7);
    reloaded.Load();
    EXPECT_EQ(reloaded.GetName(), "Front door");
    EXPECT_EQ(reloaded.GetCameraMode(), CameraMode::Recording);
    EXPECT_EQ(reloaded.GetFrameRect(), (FrameRect { 0, 0, 640, 480 }));
    EXPECT_TRUE(reloaded.Mask().IsExcluded(1, 3, 16));
}

TEST_F(CameraSettingsTest, ACameraWithoutARecordKeepsEveryDefaultAndAClearMask)
{
    CameraSettings camera;
    camera.SetNumber(3);
    camera.Load();
    const CameraGeneralRecord general = default_camera_general_record();
    const CameraIpRecord ip = default_camera_ip_record();
    // Comparing whole blocks also covers the bytes behind each text's terminator, which single
    // getters would not show.
    EXPECT_EQ(std::memcmp(&camera.IpBlock(), &ip, sizeof ip), 0);
    CameraGeneralRecord expected = general;
    // Loading keeps the number chosen beforehand, so the expected block is the default one with
    // that number put in.
    expected.Number = 3;
    EXPECT_EQ(std::memcmp(&camera.GeneralBlock(), &expected, sizeof expected), 0);
    for (uint8_t byte : camera.Mask().bits)
        ASSERT_EQ(byte, 0);

    // The comparisons above would still pass if the default records themselves changed. These
    // literal values pin them down.
    EXPECT_EQ(camera.GetDeviceName(), "AXIS-MJPEG");
    EXPECT_EQ(camera.GetUrlPath(), "/axis-cgi/mjpg/video.cgi?resolution=352x288");
    EXPECT_EQ(camera.GetPort(), 80);
    EXPECT_TRUE(camera.GetHostName().ends_with(".invalid")) << "an example that points nowhere";
    EXPECT_EQ(camera.GetFramesPerSecond(), 5);
    EXPECT_EQ(camera.GetMatrixSize(), 32);
    EXPECT_EQ(camera.GetSensitivity(), 4);
    EXPECT_EQ(camera.GetJpegQuality(), 75);
    EXPECT_EQ(camera.GetFrameRect(), (FrameRect { 0, 0, 352, 288 }));
    EXPECT_EQ(camera.GetEnabled(), 1);
    EXPECT_EQ(camera.GetNoLeaveDelay(), 1);
    EXPECT_EQ(camera.GetNoEnterDelay(), 1);
    EXPECT_EQ(camera.GetLeaveSeconds(), 30);
    EXPECT_EQ(camera.GetEnterSeconds(), 30);
    EXPECT_EQ(camera.GetCameraMode(), CameraMode::Alarming);
    EXPECT_TRUE(camera_subkeys().empty()) << "loading writes nothing";
}

// Loading camera 5 finds nothing under 005, falls back to the plain subkey 5, and writes what it
// found under the new name. The old subkey is gone afterwards.
TEST_F(CameraSettingsTest, ARecordUnderTheOldPlainNumberMovesToItsThreeDigitNameWithTheCurrentMask)
{
    {
        CameraGeneralRecord general = default_camera_general_record();
        general.Number = 5;
        set_text_field(general.Name, "Old camera");
        CameraIpRecord ip = default_camera_ip_record();
        set_text_field(ip.HostName, "old.example.invalid");
        SettingsStore store;
        // Two values are written and no Binary3, so the mask found later under 005 can have come
        // from the camera object alone.
        store.WriteValue("CAM32\\5", "Binary1", record_bytes(general), KeySetMode::Installation);
        store.WriteValue("CAM32\\5", "Binary2", record_bytes(ip), KeySetMode::Installation);
    }
    CameraSettings camera;
    camera.SetNumber(5);
    // Row 0, column 0 is cell 0, hence byte 0, bit 0. It is set before the load, which must carry
    // it into the moved record as 0x01.
    camera.Mask().SetExcluded(0, 0, 32, true);
    camera.Load();
    EXPECT_EQ(camera.GetName(), "Old camera");
    EXPECT_EQ(camera.GetHostName(), "old.example.invalid");

    EXPECT_EQ(camera_subkeys(), std::vector<std::string> { "005" });
    EXPECT_EQ(text_at(stored_record("CAM32\\005", "Binary1", 1136), 524, 260), "Old camera");
    EXPECT_EQ(text_at(stored_record("CAM32\\005", "Binary2", 596), 72, 260), "old.example.invalid");
    const auto mask = stored_record("CAM32\\005", "Binary3", 512);
    ASSERT_EQ(mask.size(), 512u);
    EXPECT_EQ(mask[0], 0x01);
}

TEST_F(CameraSettingsTest, ANewNumberMovesLoadsSavesAndTheMutexToThatCamera)
{
    CameraSettings camera;
    camera.SetNumber(3);
    // The second number replaces the first before anything is saved, so camera 3 must leave no
    // subkey behind.
    camera.SetNumber(12);
    camera.SetName("Twelve");
    camera.Save();
    EXPECT_EQ(camera_subkeys(), std::vector<std::string> { "012" });

    // While another thread holds camera 12's mutex, a save waits for it.
    auto mutex = platform::NamedMutex::open("Global\\KOVRACam12Mutex", platform::OpenMode::OpenExisting);
    ASSERT_TRUE(mutex.ok()) << "the object holds camera 12's mutex";
    std::atomic<bool> saved { false };
    // Zero means that the thread has not yet reported its id, and the wait below does not look for
    // a sleeping thread until it has.
    std::atomic<pid_t> saver_id { 0 };
    // The thread is declared outside the block so that it can be joined after the hold is
    // released. A join inside the block would deadlock, as the save waits for that same hold.
    std::optional<std::thread> saver;
    {
        auto hold = mutex->acquire();
        ASSERT_TRUE(hold.ok());
        saver.emplace([&] {
            saver_id = kov::testing::this_thread_id();
            camera.Save();
            saved = true;
        });
        // Either the save went ahead (the fault) or it sleeps on the mutex.
        EXPECT_TRUE(kov::testing::eventually(
            [&] { return saved || (saver_id != 0 && kov::testing::thread_sleeps_on_a_lock(saver_id)); }));
        EXPECT_FALSE(saved);
    }
    saver->join();
    EXPECT_TRUE(saved);
}

TEST_F(CameraSettingsTest, DeleteRemovesOnlyThatCamerasRecord)
{
    CameraSettings camera;
    // One object serves three cameras in turn: the number at the time of the call decides which
    // record is saved or deleted.
    for (int n : { 0, 1, 2 }) {
        camera.SetNumber(n);
        camera.Save();
    }
    camera.SetNumber(1);
    camera.Delete();
    EXPECT_EQ(camera_subkeys(), (std::vector<std::string> { "000", "002" }));
}

TEST_F(CameraSettingsTest, SearchDefaultsDropTheSoundsUseThePlainPathAndKeepTheMask)
{
    CameraSettings camera;
    camera.SetNumber(4);
    camera.SetMaskEnabled(1);
    camera.SetTimeInPicture(1);
    camera.SetName("Renamed");
    camera.SetPort(9000);
    camera.Mask().SetExcluded(2, 2, 8, true);
    // The values set above differ from the defaults, so the checks can tell a field that was
    // reset, such as port 9000 back to 80, from one that was kept.
    camera.RestoreSearchDefaults();
    EXPECT_EQ(camera.GetNumber(), 0);
    EXPECT_EQ(camera.GetLeaveSound(), 0);
    EXPECT_EQ(camera.GetEnterSound(), 0);
    EXPECT_EQ(camera.GetUrlPath(), "/axis-cgi/mjpg/video.cgi");
    EXPECT_EQ(camera.GetMaskEnabled(), 1);
    EXPECT_EQ(camera.GetTimeInPicture(), 1);
    EXPECT_TRUE(camera.Mask().IsExcluded(2, 2, 8));
    EXPECT_EQ(camera.GetName(), default_camera_general_record().Name);
    EXPECT_EQ(camera.GetPort(), 80);
}

TEST_F(CameraSettingsTest, LongTextsAreCutToTheirFieldAndTerminated)
{
    CameraSettings camera;
    camera.SetComputer(std::string(600, 'c'));
    camera.SetUserName(std::string(40, 'u'));
    // A field gives up its last byte to the terminator: 248 bytes leave 247 characters for the
    // computer, and 32 bytes leave 31 for the user name.
    EXPECT_EQ(camera.GetComputer(), std::string(247, 'c'));
    EXPECT_EQ(camera.GetUserName(), std::string(31, 'u'));
    EXPECT_EQ(camera.GeneralBlock().Computer[247], '\0');
}

TEST(IpCameraTypes, ChoosingATypeSetsNamePathAndPortAndClearsTheHost)
{
    struct Case {
        int index;
        std::string name;
        std::string path;
        int32_t port;
    };
    for (const Case& c : { Case { 2, "AXIS-MJPEG", "/axis-cgi/mjpg/video.cgi", 80 },
             Case { 8, "KOVRA Alarm", "/Cam0/video.cgi", 16080 }, Case { 9, "JVC Network Camera", "/java.jpg", 0 },
             Case { 18, "Vivotek Video Server", "/cgi-bin/video.jpg", 80 } }) {
        kov::testing::TestMachine machine;
        CameraSettings camera;
        // 1234 is the port of none of the cases, so even the expected 0 of type 9 proves that
        // choosing the type wrote the port.
        camera.SetPort(1234);
        camera.SetIpCameraType(c.index);
        EXPECT_EQ(camera.GetDeviceName(), c.name) << c.index;
        EXPECT_EQ(camera.GetUrlPath(), c.path) << c.index;
        EXPECT_EQ(camera.GetPort(), c.port) << c.index;
        EXPECT_EQ(camera.GetHostName(), "") << c.index;
    }
}

TEST(IpCameraTypes, TypeZeroOnlyNamesTheDeviceUnknown)
{
    kov::testing::TestMachine machine;
    CameraSettings camera;
    camera.SetHostName("kept.example.invalid");
    camera.SetPort(1234);
    camera.SetIpCameraType(0);
    EXPECT_EQ(camera.GetDeviceName(), "Unknown");
    EXPECT_EQ(camera.GetHostName(), "kept.example.invalid");
    EXPECT_EQ(camera.GetPort(), 1234);
    // The path still has its resolution query, which the paths set by a chosen type lack, so type
    // 0 left it alone.
    EXPECT_EQ(camera.GetUrlPath(), "/axis-cgi/mjpg/video.cgi?resolution=352x288");
}

TEST(IpCameraTypes, TheStringIdsGiveTheTableTexts)
{
    // The ids run in blocks by type index: 32800 + 9 is the name of type 9, and 33000 + 8 the port
    // text of type 8. Type 9 has an empty port text, which becomes port 0, while index 19 lies
    // past the table and gives no string at all.
    EXPECT_EQ(ip_camera_type_string(32800), "Unknown");
    EXPECT_EQ(ip_camera_type_string(32809), "JVC Network Camera");
    EXPECT_EQ(ip_camera_type_string(32916), "/__live.jpg");
    EXPECT_EQ(ip_camera_type_string(33008), "16080");
    EXPECT_EQ(ip_camera_type_string(33009), "");
    EXPECT_EQ(ip_camera_type_string(32819), std::nullopt);
    EXPECT_EQ(ip_camera_type_string(33019), std::nullopt);
}

TEST(DetectionMaskLayout, CellRowTimesGridPlusColumnIsThatBitLeastSignificantFirst)
{
    struct Case {
        int row, column, grid;
        size_t byte;
        uint8_t value;
    };
    // Row 1, column 3 of a 32 grid is cell 35: byte 35 / 8 = 4, bit 35 % 8 = 3, value 0x08. The
    // last cell of a 64 grid is 4095, the top bit of byte 511. Row 2 of a 3 grid is cell 6, so
    // rows are packed without padding to a byte.
    for (const Case& c : { Case { 1, 3, 32, 4, 0x08 }, Case { 0, 0, 2, 0, 0x01 }, Case { 1, 1, 2, 0, 0x08 },
             Case { 0, 7, 64, 0, 0x80 }, Case { 63, 63, 64, 511, 0x80 }, Case { 2, 0, 3, 0, 0x40 } }) {
        DetectionMask mask;
        mask.Clear();
        mask.SetExcluded(c.row, c.column, c.grid, true);
        for (size_t i = 0; i < sizeof mask.bits; ++i)
            ASSERT_EQ(mask.bits[i], i == c.byte ? c.value : 0) << c.row << "," << c.column << " of " << c.grid;
        EXPECT_TRUE(mask.IsExcluded(c.row, c.column, c.grid));
        mask.SetExcluded(c.row, c.column, c.grid, false);
        EXPECT_EQ(mask.bits[c.byte], 0);
    }
}

TEST(DetectionMaskLayout, CellsOutsideTheGridAreNeverTouched)
{
    DetectionMask mask;
    mask.Clear();
    // Row 2 of a 2 x 2 grid would be cell 4, which fits in the array, so the row must be checked
    // against the grid and not just against the mask's size. A grid of 65 or 0 is refused even for
    // cell 0.
    for (auto [row, column, grid] : { std::tuple { 2, 0, 2 }, { 0, -1, 8 }, { 0, 0, 65 }, { 0, 0, 0 } })
        mask.SetExcluded(row, column, grid, true);
    for (uint8_t byte : mask.bits)
        EXPECT_EQ(byte, 0);
    // Unchecked, this would be cell 4480 in byte 560, beyond the 512 bytes. Reading such a cell
    // answers false.
    EXPECT_FALSE(mask.IsExcluded(70, 0, 64));
}
