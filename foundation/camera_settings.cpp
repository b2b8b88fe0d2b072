/*
 * Keeps one camera's settings as three records (general, network and detection mask) and moves
 * them to and from the camera's numbered entry in the settings store. The number selects both the
 * entry and the named mutex that Load and Save hold, so SetNumber comes before either of them. The
 * table of camera types serves the string lookup and also fills the network record when a type is
 * chosen.
 */
#include "foundation/camera_settings.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace kov {

// The position is the type's number: string ids, SetIpCameraType and kInstallationCameraType all
// index this table, so reordering it changes what they mean. A port may be an empty text.
const std::array<IpCameraType, kIpCameraTypeCount> kIpCameraTypes { {
    { "Unknown", "Unknown", "80" },
    { "AXIS-2130-MJPEG", "/axis-cgi/mjpg/video.cgi", "80" },
    { "AXIS-MJPEG", "/axis-cgi/mjpg/video.cgi", "80" },
    { "D-Link Internet Camera", "/video.cgi", "80" },
    { "FlexWatch Network Camera", "/cgi-bin/fwstream.cgi", "80" },
    { "Hunt LAN Camera", "/getimage", "80" },
    { "IDView", "/dms", "80" },
    { "IDView-MJPEG", "/appro-cgi/mjpeg.cgi", "80" },
    { "KOVRA Alarm", "/Cam0/video.cgi", "16080" },
    { "JVC Network Camera", "/java.jpg", "" },
    { "PDuke", "/cgi-bin/video.jpg", "80" },
    { "Panasonic Network Camera-1", "/SnapshotJPEG", "80" },
    { "Panasonic Network Camera-2", "/cgi-bin/camera", "80" },
    { "Pixord Video Server", "/getimage", "80" },
    { "Sony Network Camera", "/oneshotimage.jpg", "80" },
    { "Sony Network Camera-MJPEG", "/image", "80" },
    { "Toshiba Network Camera", "/__live.jpg", "80" },
    { "Vivotek Camera", "/cgi-bin/video.jpg", "80" },
    { "Vivotek Video Server", "/cgi-bin/video.jpg", "80" },
} };

std::optional<std::string_view> ip_camera_type_string(uint32_t string_id)
{
    // Each base opens a run of kIpCameraTypeCount ids, one per type. The port base plus 8, for
    // example, gives "16080", the port of "KOVRA Alarm".
    for (uint32_t base : { kIpCameraTypeNameId, kIpCameraTypeUrlPathId, kIpCameraTypePortId }) {
        if (string_id < base || string_id >= base + kIpCameraTypeCount)
            continue;
        const IpCameraType& type = kIpCameraTypes[string_id - base];
        if (base == kIpCameraTypeNameId)
            return type.name;
        if (base == kIpCameraTypeUrlPathId)
            return type.url_path;
        return type.port;
    }
    return std::nullopt;
}

namespace {

constexpr char kDefaultStreamPath[] = "/axis-cgi/mjpg/video.cgi?resolution=352x288";
constexpr char kSearchStreamPath[] = "/axis-cgi/mjpg/video.cgi";

// The decimal value of a port text; 0 where it holds none.
int32_t port_of(std::string_view text)
{
    int32_t port = 0;
    // from_chars leaves port untouched when the text has no leading number or one too large, so
    // the 0 stands.
    std::from_chars(text.data(), text.data() + text.size(), port);
    return port;
}

bool in_grid(int row, int column, int grid)
{
    // The limit on grid also bounds the cell number, at most grid * grid - 1, with which the
    // mask's bits are indexed.
    return grid > 0 && grid <= DetectionMask::kMaxGrid && row >= 0 && row < grid && column >= 0 && column < grid;
}

std::string camera_mutex_name(int32_t number)
{
    char name[64];
    std::snprintf(name, sizeof name, kCameraMutexFormat, number);
    return name;
}

} // namespace

// A cell outside the grid counts as not excluded.
bool DetectionMask::IsExcluded(int row, int column, int grid) const
{
    if (!in_grid(row, column, grid))
        return false;
    // Cells are numbered row by row, eight to a byte from the lowest bit. In a grid of 32, row 2,
    // column 5 is cell 69: byte 8, bit 5. In a grid of 16 the same bit is row 4, column 5, so a
    // mask has to be read with the grid it was written with.
    const int cell = row * grid + column;
    return (bits[cell / 8] >> (cell % 8)) & 1;
}

void DetectionMask::SetExcluded(int row, int column, int grid, bool excluded)
{
    if (!in_grid(row, column, grid))
        return;
    const int cell = row * grid + column;
    const uint8_t bit = uint8_t(1u << (cell % 8));
    bits[cell / 8] = excluded ? uint8_t(bits[cell / 8] | bit) : uint8_t(bits[cell / 8] & ~bit);
}

void DetectionMask::Clear()
{
    std::memset(bits, 0, sizeof bits);
}

CameraGeneralRecord default_camera_general_record()
{
    CameraGeneralRecord record;
    // The record is stored as raw bytes, so padding and the unused ends of text fields are cleared
    // too.
    std::memset(&record, 0, sizeof record);
    set_text_field(record.DeviceName, "AXIS-MJPEG");
    set_text_field(record.Name, "Example camera");
    record.FramesPerSecond = 5;
    record.MatrixSize = 32;
    record.Sensitivity = 4;
    record.reserved_800 = 100000;
    record.JpegQuality = 75;
    record.FrameWidth = 352;
    record.FrameHeight = 288;
    record.Enabled = 1;
    record.LeaveSeconds = 30;
    record.NoLeaveDelay = 1;
    record.LeaveSound = 1;
    record.EnterSeconds = 30;
    record.NoEnterDelay = 1;
    record.EnterSound = 1;
    return record;
}

CameraIpRecord default_camera_ip_record()
{
    CameraIpRecord record;
    std::memset(&record, 0, sizeof record);
    set_text_field(record.HostName, "camera.example.invalid");
    set_text_field(record.UrlPath, kDefaultStreamPath);
    record.Port = 80;
    return record;
}

// The mutex is opened for number 0, which is also the Number in the default record.
CameraSettings::CameraSettings()
    : m_general(default_camera_general_record())
    , m_ip(default_camera_ip_record())
    , m_mutex(open_record_mutex(m_store, camera_mutex_name(0)))
{
    m_mask.Clear();
}

void CameraSettings::SetNumber(int32_t number)
{
    // Only the number and the mutex change; the values in memory stay until Load replaces them,
    // and Save would write them under the new number.
    m_general.Number = number;
    m_mutex.close();
    m_mutex = open_record_mutex(m_store, camera_mutex_name(number));
}

void CameraSettings::Load()
{
    // Kept aside because loading overwrites the whole record, Number included.
    const int32_t number = m_general.Number;
    // A moved record is saved under its new name in the same hold, so that no
    // other save can come between.
    RecordHold hold(m_mutex);
    load_numbered_entry(m_store, kCamerasList, number,
        {
            { kCameraGeneralValueName, record_bytes(m_general) },
            { kCameraIpValueName, record_bytes(m_ip) },
            { kCameraMaskValueName, record_bytes(m_mask), false }, // the old form has no mask
        });
    // The record belongs to the number it was loaded for, whatever it holds.
    m_general.Number = number;
}

void CameraSettings::Save()
{
    RecordHold hold(m_mutex);
    save_numbered_entry(m_store, kCamerasList, m_general.Number,
        {
            { kCameraGeneralValueName, record_bytes(m_general) },
            { kCameraIpValueName, record_bytes(m_ip) },
            { kCameraMaskValueName, record_bytes(m_mask) },
        });
}

void CameraSettings::Delete()
{
    char subkey[16];
    // Pads to three digits: camera 7 is "007", and 1234 keeps its four digits.
    std::snprintf(subkey, sizeof subkey, "%3.3d", m_general.Number);
    m_store.DeleteSettingsSubkey(kCamerasList, subkey);
}

void CameraSettings::RestoreSearchDefaults()
{
    // These two values survive the reset, and the mask's bits are not touched.
    const int32_t mask_enabled = m_general.MaskEnabled;
    const int32_t time_in_picture = m_general.TimeInPicture;
    m_general = default_camera_general_record();
    m_ip = default_camera_ip_record();
    m_general.MaskEnabled = mask_enabled;
    m_general.TimeInPicture = time_in_picture;
    m_general.LeaveSound = 0;
    m_general.EnterSound = 0;
    set_text_field(m_ip.UrlPath, kSearchStreamPath);
}

void CameraSettings::SetIpCameraType(int index)
{
    if (index < 0 || index >= kIpCameraTypeCount)
        return;
    // The unknown type changes the device name alone; host, path and port keep their values.
    if (index == 0) {
        set_text_field(m_general.DeviceName, kIpCameraTypes[0].name);
        return;
    }
    const IpCameraType& type = kIpCameraTypes[size_t(index)];
    set_text_field(m_general.DeviceName, type.name);
    set_text_field(m_ip.UrlPath, type.url_path);
    // A type without a port text, such as "JVC Network Camera", gets port 0.
    m_ip.Port = port_of(type.port);
    // The table knows no host, so the previous camera's host is dropped and has to be entered
    // anew.
    set_text_field(m_ip.HostName, "");
}

bool CameraSettings::WatchesAnInstallation() const
{
    return m_ip.IsIpCamera != 0 && GetDeviceName() == kIpCameraTypes[kInstallationCameraType].name;
}

CameraMode CameraSettings::GetCameraMode() const
{
    // Recording wins if both flags are set in a loaded record; with neither set, the camera is
    // alarming.
    if (m_general.RecordingMode != 0)
        return CameraMode::Recording;
    if (m_general.SurveillanceMode != 0)
        return CameraMode::Surveillance;
    return CameraMode::Alarming;
}

void CameraSettings::SetCameraMode(CameraMode mode)
{
    // Both flags are written each time, so at most one is set afterwards; Alarming clears both.
    m_general.RecordingMode = mode == CameraMode::Recording ? 1 : 0;
    m_general.SurveillanceMode = mode == CameraMode::Surveillance ? 1 : 0;
}

void CameraSettings::SetFrameRect(const FrameRect& rect)
{
    m_general.FrameLeft = rect.left;
    m_general.FrameTop = rect.top;
    m_general.FrameWidth = rect.width;
    m_general.FrameHeight = rect.height;
}

} // namespace kov
