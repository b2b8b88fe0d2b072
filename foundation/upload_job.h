// One upload job (".ipr"): the 1068-byte raw record that names a picture the
// connection module is to send, to the FTP homepage (a job in the camera's
// job folder) or by picture mail (a job in the post box). No header, no
// cipher; integers little-endian, texts zero-terminated. The first 808 bytes
// are also the header sent with picture mail, so the layout never changes.
// A job is published whole under its name (written aside, then renamed into
// place), so no reader ever sees half a record. Not thread-safe: one object
// per thread.
#pragma once

#include "foundation/system_time_fields.h"
#include "foundation/unique_file.h"
#include "platform/result.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kov::platform {
class SharedFile;
}

namespace kov {

struct UploadJobRecord {
    char FileName[260];
    char RemotePath[256];
    int32_t MailValue;
    char CameraName[260];
    SystemTimeFields Time; // the picture's creation time, UTC
    int32_t RecipientListLength;
    int32_t Flag;
    int32_t Size;
    char LocalPath[256];
    int32_t InUse;
};
static_assert(std::endian::native == std::endian::little, "the record is stored little-endian");
static_assert(sizeof(UploadJobRecord) == 1068);
static_assert(offsetof(UploadJobRecord, RemotePath) == 260);
static_assert(offsetof(UploadJobRecord, MailValue) == 516);
static_assert(offsetof(UploadJobRecord, CameraName) == 520);
static_assert(offsetof(UploadJobRecord, Time) == 780);
static_assert(offsetof(UploadJobRecord, RecipientListLength) == 796);
static_assert(offsetof(UploadJobRecord, Flag) == 800);
static_assert(offsetof(UploadJobRecord, Size) == 804);
static_assert(offsetof(UploadJobRecord, LocalPath) == 808);
static_assert(offsetof(UploadJobRecord, InUse) == 1064);

inline constexpr size_t kUploadJobSize = sizeof(UploadJobRecord);
// The part of the record that travels with picture mail.
inline constexpr size_t kUploadJobMailHeaderSize = offsetof(UploadJobRecord, LocalPath);

class UploadJob {
public:
    // All fields zero.
    UploadJob();

    // The texts refuse what does not fit their field with its terminating
    // zero (InvalidArgument) and leave the field as it was: a cut name or
    // path would send another file.
    platform::Status SetFileName(std::string_view name);
    platform::Status SetCameraName(std::string_view name);
    platform::Status SetLocalPath(std::string_view path);
    platform::Status SetRemotePath(std::string_view path);
    void SetTime(const SystemTimeFields& time) { m_record.Time = time; }
    void SetSize(int32_t size) { m_record.Size = size; }
    void SetFlag(int32_t flag) { m_record.Flag = flag; }
    void SetInUse(int32_t in_use) { m_record.InUse = in_use; }

    std::string FileName() const;
    std::string CameraName() const;
    std::string LocalPath() const;
    std::string RemotePath() const;
    const UploadJobRecord& Record() const { return m_record; }

    std::span<const uint8_t> bytes() const;
    static constexpr size_t size() { return kUploadJobSize; }

    // Publishes the record as `name` in `folder` (an existing folder),
    // replacing an older job of that name whole.
    platform::Status Write(std::string_view folder, std::string_view name, FolderSync = FolderSync::Each) const;
    // Reads a job file; one shorter than the record is refused (InvalidArgument).
    static platform::Result<UploadJob> Read(const std::string& path);
    // The record at the start of a file the caller holds open, and written
    // back there, so that a claim reads, flips and writes inside one open.
    static platform::Result<UploadJob> ReadFrom(platform::SharedFile&);
    platform::Status WriteTo(platform::SharedFile&) const;

private:
    UploadJobRecord m_record;
};

} // namespace kov
