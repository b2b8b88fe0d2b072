// Where a camera's pictures are written: a new file under a name that must not
// exist yet, published whole (written aside, then linked into place). A
// taken name is AlreadyExists, so the caller takes another; no picture is
// ever written over. The file's bytes are synced before it gets its name;
// the folder's entries are synced by the storage, once for a batch
// (sync_folder). The storage takes the writer as a seam, so that tests can
// make writes fail. Thread-safe.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kov {

class PictureWriter {
public:
    virtual ~PictureWriter() = default;
    // Writes `bytes` as folder/name; returns the full path.
    virtual platform::Result<std::string> write_new(std::string_view folder, std::string_view name,
        std::span<const uint8_t> bytes) = 0;
};

// The file system's writer.
PictureWriter& file_picture_writer();

} // namespace kov
