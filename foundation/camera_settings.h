// The settings of one camera (numbers 0..31): what kind of camera it is, how to
// reach it, how pictures are taken, how the motion detector works, the enter
// and leave delays, the camera mode and the detection mask. Stored in section
// "CAM32\\NNN" as three sealed values ("Binary1" general, "Binary2" IP camera,
// "Binary3" the mask), guarded by "KOVRACam<n>Mutex" only while one load or
// save runs. The in-memory fields are not locked: one object per thread.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kCamerasList[] = "CAM32";
inline constexpr char kCameraGeneralValueName[] = "Binary1";
inline constexpr char kCameraIpValueName[] = "Binary2";
inline constexpr char kCameraMaskValueName[] = "Binary3";
inline constexpr char kCameraMutexFormat[] = "KOVRACam%dMutex";
inline constexpr int kMaxCameras = 32;

// One bit per detector cell for grids up to 64 x 64: cell row * N + column is
// bit (cell mod 8) of byte (cell div 8), the least significant bit first. A
// set bit takes the cell out of detection.
struct DetectionMask {
    static constexpr int kMaxGrid = 64;
    uint8_t bits[kMaxGrid * kMaxGrid / 8];

    // Cells outside the grid (or a grid larger than 64) are never excluded and
    // cannot be set.
    bool IsExcluded(int row, int column, int grid) const;
    void SetExcluded(int row, int column, int grid, bool excluded);
    void Clear();
};
static_assert(sizeof(DetectionMask) == 512);

struct CameraGeneralRecord {
    int32_t Number;
    char DeviceDisplayName[252];
    int32_t MaskEnabled;
    uint8_t reserved_260[4];
    char DeviceName[252];
    int32_t TimeInPicture;
    int32_t CapturePin;
    char Name[260];
    int32_t FramesPerSecond;
    int32_t MatrixSize;
    int32_t Sensitivity;
    uint8_t reserved_796[4];
    int32_t reserved_800;
    int32_t reserved_804;
    int32_t JpegQuality;
    int32_t DeviceCount;
    int32_t FrameLeft;
    int32_t FrameTop;
    int32_t FrameWidth;
    int32_t FrameHeight;
    int32_t Enabled;
    int32_t LeaveSeconds;
    int32_t NoLeaveDelay;
    int32_t LeaveSound;
    int32_t EnterSeconds;
    int32_t NoEnterDelay;
    int32_t EnterSound;
    int32_t reserved_860;
    int32_t reserved_864;
    int32_t VideoInput;
    uint8_t reserved_872[4];
    char Computer[248];
    int32_t RecordingMode;
    int32_t SurveillanceMode;
    int32_t Rotate180;
};

struct CameraIpRecord {
    int32_t IsIpCamera;
    char UserName[32];
    char Password[32];
    int32_t RequiresLogin;
    char HostName[260];
    char UrlPath[260];
    int32_t Port; // 0: the HTTP default port
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(CameraGeneralRecord) == 1136);
static_assert(offsetof(CameraGeneralRecord, DeviceDisplayName) == 4);
static_assert(offsetof(CameraGeneralRecord, MaskEnabled) == 256);
static_assert(offsetof(CameraGeneralRecord, DeviceName) == 264);
static_assert(offsetof(CameraGeneralRecord, TimeInPicture) == 516);
static_assert(offsetof(CameraGeneralRecord, CapturePin) == 520);
static_assert(offsetof(CameraGeneralRecord, Name) == 524);
static_assert(offsetof(CameraGeneralRecord, FramesPerSecond) == 784);
static_assert(offsetof(CameraGeneralRecord, reserved_800) == 800);
static_assert(offsetof(CameraGeneralRecord, JpegQuality) == 808);
static_assert(offsetof(CameraGeneralRecord, FrameLeft) == 816);
static_assert(offsetof(CameraGeneralRecord, Enabled) == 832);
static_assert(offsetof(CameraGeneralRecord, EnterSound) == 856);
static_assert(offsetof(CameraGeneralRecord, VideoInput) == 868);
static_assert(offsetof(CameraGeneralRecord, Computer) == 876);
static_assert(offsetof(CameraGeneralRecord, RecordingMode) == 1124);
static_assert(offsetof(CameraGeneralRecord, Rotate180) == 1132);
static_assert(sizeof(CameraIpRecord) == 596);
static_assert(offsetof(CameraIpRecord, RequiresLogin) == 68);
static_assert(offsetof(CameraIpRecord, HostName) == 72);
static_assert(offsetof(CameraIpRecord, UrlPath) == 332);
static_assert(offsetof(CameraIpRecord, Port) == 592);

// What a camera does on motion, from its two mode flags.
enum class CameraMode {
    Alarming,     // alarms, stores and uploads pictures
    Recording,    // stores pictures only
    Surveillance, // live pictures only
};

// The IP camera types the setup offers: string ids of the camera module's
// string table (name 32800 + i, URL path 32900 + i, port 33000 + i).
struct IpCameraType {
    std::string_view name;
    std::string_view url_path;
    std::string_view port; // decimal; empty for the HTTP default port
};
inline constexpr int kIpCameraTypeCount = 19;
inline constexpr uint32_t kIpCameraTypeNameId = 32800;
inline constexpr uint32_t kIpCameraTypeUrlPathId = 32900;
inline constexpr uint32_t kIpCameraTypePortId = 33000;
extern const std::array<IpCameraType, kIpCameraTypeCount> kIpCameraTypes;
// The type whose camera is another installation of this system ("KOVRA Alarm").
inline constexpr int kInstallationCameraType = 8;
// The text of one of the type table's string ids; nullopt for another id.
std::optional<std::string_view> ip_camera_type_string(uint32_t string_id);

struct FrameRect {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
    bool operator==(const FrameRect&) const = default;
};

CameraGeneralRecord default_camera_general_record();
CameraIpRecord default_camera_ip_record();

class CameraSettings {
public:
    // The defaults of a new camera (an example IP camera that points nowhere,
    // mask all clear), number 0, with the mutex of camera 0.
    CameraSettings();

    // Makes later loads and saves use camera n and its mutex.
    void SetNumber(int32_t number);
    // Reads the current camera's record; one still stored under its old plain
    // number is moved to its three-digit name. What cannot be read keeps its
    // value.
    void Load();
    // Writes the three values of the current camera.
    void Save();
    // Removes the current camera's record.
    void Delete();
    // The defaults for a device the camera search just found: no attention
    // sounds, the plain stream path, the mask and its flags and the time stamp
    // flag kept, camera number 0 (the mutex stays).
    void RestoreSearchDefaults();

    // Choosing a type of the table: type 0 only names the device "Unknown";
    // any other type sets the device name, path and port and clears the host.
    void SetIpCameraType(int index);

    CameraMode GetCameraMode() const;
    void SetCameraMode(CameraMode);

    // Whether the camera is another installation of this system (an IP
    // camera of kInstallationCameraType), whose pictures carry that
    // installation's information.
    bool WatchesAnInstallation() const;

    // Whole blocks, as the setup dialogs keep and restore them.
    const CameraGeneralRecord& GeneralBlock() const { return m_general; }
    void SetGeneralBlock(const CameraGeneralRecord& block) { m_general = block; }
    const CameraIpRecord& IpBlock() const { return m_ip; }
    void SetIpBlock(const CameraIpRecord& block) { m_ip = block; }
    const DetectionMask& Mask() const { return m_mask; }
    DetectionMask& Mask() { return m_mask; }

    FrameRect GetFrameRect() const { return { m_general.FrameLeft, m_general.FrameTop, m_general.FrameWidth, m_general.FrameHeight }; }
    void SetFrameRect(const FrameRect& rect);

#define KOV_CAMERA_INT(block, field)                                 \
    int32_t Get##field() const { return block.field; }               \
    void Set##field(int32_t value) { block.field = value; }
#define KOV_CAMERA_TEXT(block, field)                                \
    std::string Get##field() const { return text_field(block.field); } \
    void Set##field(std::string_view text) { set_text_field(block.field, text); }

    int32_t GetNumber() const { return m_general.Number; }
    KOV_CAMERA_TEXT(m_general, DeviceDisplayName)
    KOV_CAMERA_INT(m_general, MaskEnabled)
    KOV_CAMERA_TEXT(m_general, DeviceName)
    KOV_CAMERA_INT(m_general, TimeInPicture)
    KOV_CAMERA_INT(m_general, CapturePin)
    KOV_CAMERA_TEXT(m_general, Name)
    KOV_CAMERA_INT(m_general, FramesPerSecond)
    KOV_CAMERA_INT(m_general, MatrixSize)
    KOV_CAMERA_INT(m_general, Sensitivity)
    KOV_CAMERA_INT(m_general, JpegQuality)
    KOV_CAMERA_INT(m_general, DeviceCount)
    KOV_CAMERA_INT(m_general, Enabled)
    KOV_CAMERA_INT(m_general, LeaveSeconds)
    KOV_CAMERA_INT(m_general, NoLeaveDelay)
    KOV_CAMERA_INT(m_general, LeaveSound)
    KOV_CAMERA_INT(m_general, EnterSeconds)
    KOV_CAMERA_INT(m_general, NoEnterDelay)
    KOV_CAMERA_INT(m_general, EnterSound)
    KOV_CAMERA_INT(m_general, VideoInput)
    KOV_CAMERA_TEXT(m_general, Computer)
    KOV_CAMERA_INT(m_general, RecordingMode)
    KOV_CAMERA_INT(m_general, SurveillanceMode)
    KOV_CAMERA_INT(m_general, Rotate180)
    KOV_CAMERA_INT(m_ip, IsIpCamera)
    KOV_CAMERA_TEXT(m_ip, UserName)
    KOV_CAMERA_TEXT(m_ip, Password)
    KOV_CAMERA_INT(m_ip, RequiresLogin)
    KOV_CAMERA_TEXT(m_ip, HostName)
    KOV_CAMERA_TEXT(m_ip, UrlPath)
    KOV_CAMERA_INT(m_ip, Port)

#undef KOV_CAMERA_INT
#undef KOV_CAMERA_TEXT

private:
    SettingsStore m_store;
    CameraGeneralRecord m_general;
    CameraIpRecord m_ip;
    DetectionMask m_mask;
    platform::NamedMutex m_mutex;
};

} // namespace kov
