// The central server's picture index as the history viewer and the
// connection module share it: "PicDB.idm" in the "KOVRA Server" folder of the
// installation root, records of 560 bytes without a header. The connection
// module writes only the local path of a picture it fetched. Every access
// opens the file alone (no sharing) within the share lock's bound, so nobody
// reads a half-written record.
#pragma once

#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"
#include "platform/result.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

struct PictureIndexRecord {
    uint8_t reserved_0[4]; // the server's; the system does not read it
    SystemTimeFields Time;
    char FileName[16]; // the picture's name on the server
    char CameraName[260];
    char LocalPath[260]; // empty until the picture was fetched
    uint32_t DBIndex;    // the picture's number on the server
};
static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(PictureIndexRecord) == 560);
static_assert(offsetof(PictureIndexRecord, Time) == 4);
static_assert(offsetof(PictureIndexRecord, FileName) == 20);
static_assert(offsetof(PictureIndexRecord, CameraName) == 36);
static_assert(offsetof(PictureIndexRecord, LocalPath) == 296);
static_assert(offsetof(PictureIndexRecord, DBIndex) == 556);

inline constexpr size_t kPictureIndexRecordSize = sizeof(PictureIndexRecord);

// The number of whole records in a file of `file_size` bytes; a cut last
// record does not count.
constexpr uint64_t picture_index_count(uint64_t file_size)
{
    return file_size / kPictureIndexRecordSize;
}

class PictureIndex {
public:
    // Reads the installation root now.
    PictureIndex();
    // An index file at `path` (tests, and callers that know it already).
    explicit PictureIndex(std::string path);

    const std::string& path() const { return m_path; }

    // The number of whole records in the file; 0 when it is missing.
    platform::Result<uint64_t> Count();

    // Reads record n into the buffer. Fails, reading nothing, for a record
    // at or past Count.
    platform::Status ReadRecord(uint64_t n);
    // Writes the buffer as record n: an existing record, or the one right
    // after the last. A larger n is refused, so no number makes a sparse file.
    platform::Status WriteRecord(uint64_t n);
    // Replaces only the local path of record n, under one open of the file.
    // A path longer than 259 bytes is refused, never cut.
    platform::Status SetLocalPath(std::string_view path, uint64_t n);

    PictureIndexRecord& record() { return m_record; }
    const PictureIndexRecord& record() const { return m_record; }

private:
    SettingsStore m_store;
    std::string m_path;
    PictureIndexRecord m_record {};
};

} // namespace kov
