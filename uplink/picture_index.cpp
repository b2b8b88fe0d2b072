/*
 * Moves fixed-size records between the index file and one in-memory buffer, m_record. Each call
 * opens the file by itself, so no handle or position lasts from one call to the next. To change a
 * record, a caller fills the buffer with ReadRecord or record() and hands it to WriteRecord, while
 * SetLocalPath reads and patches on its own. The position of a record is its number times the
 * record size, checked against the file's size first.
 */
#include "uplink/picture_index.h"

#include "foundation/record_support.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"

#include <cstring>

namespace kov {

namespace {

using platform::Error;
using platform::ErrorCode;
using platform::FileAccess;
using platform::FileDisposition;
using platform::FileShare;
using platform::SharedFile;

platform::Result<SharedFile> open_index(const std::string& path, FileAccess access, FileDisposition disposition)
{
    // An empty path means the constructor found no root folder or could not join the names. The
    // code is the same as for a missing file, so Count looks at m_path to tell the two apart.
    if (path.empty())
        return platform::make_error(ErrorCode::NotFound, "the installation has no root folder for the picture index");
    return SharedFile::open(path, access, FileShare::None, disposition);
}

platform::Status read_at(SharedFile& file, uint64_t n, PictureIndexRecord& record)
{
    const uint64_t count = picture_index_count(KOV_TRY(file.size()));
    // A file of 1200 bytes counts 2 whole records, so n = 2 is refused and the 80 bytes left over
    // are not read.
    if (n >= count)
        return platform::make_error(ErrorCode::NotFound,
            "record " + std::to_string(n) + " is not in " + file.path() + " (" + std::to_string(count) + " records)");
    KOV_TRY(file.seek(int64_t(n * kPictureIndexRecordSize)));
    // Reading into a local first leaves the caller's record as it was when the read fails or comes
    // up short.
    PictureIndexRecord read {};
    const size_t got = KOV_TRY(file.read(&read, sizeof read));
    if (got != sizeof read)
        return platform::make_error(ErrorCode::Io, "short read of record " + std::to_string(n) + " in " + file.path());
    record = read;
    return {};
}

platform::Status write_at(SharedFile& file, uint64_t n, const PictureIndexRecord& record)
{
    const uint64_t count = picture_index_count(KOV_TRY(file.size()));
    // n equal to count appends. In a file of 1200 bytes, n = 2 goes to offset 1120, over the 80
    // bytes of a cut record.
    if (n > count)
        return platform::make_error(ErrorCode::InvalidArgument,
            "record " + std::to_string(n) + " is past the end of " + file.path() + " (" + std::to_string(count)
                + " records)");
    KOV_TRY(file.seek(int64_t(n * kPictureIndexRecordSize)));
    return file.write(&record, sizeof record);
}

} // namespace

PictureIndex::PictureIndex()
{
    const std::string root = m_store.RootFolder();
    if (root.empty())
        return;
    auto path = platform::join_path(root, { platform::kServerFolder, platform::kPictureIndex });
    if (path)
        m_path = *path;
}

PictureIndex::PictureIndex(std::string path)
    : m_path(std::move(path))
{
}

platform::Result<uint64_t> PictureIndex::Count()
{
    auto file = open_index(m_path, FileAccess::Read, FileDisposition::OpenExisting);
    if (!file) {
        if (file.error().code == ErrorCode::NotFound && !m_path.empty())
            return uint64_t(0);
        return file.error();
    }
    return picture_index_count(KOV_TRY(file->size()));
}

platform::Status PictureIndex::ReadRecord(uint64_t n)
{
    auto file = KOV_TRY(open_index(m_path, FileAccess::Read, FileDisposition::OpenExisting));
    return read_at(file, n, m_record);
}

platform::Status PictureIndex::WriteRecord(uint64_t n)
{
    // OpenAlways creates a missing file, which lets record 0 start a new index.
    auto file = KOV_TRY(open_index(m_path, FileAccess::ReadWrite, FileDisposition::OpenAlways));
    return write_at(file, n, m_record);
}

platform::Status PictureIndex::SetLocalPath(std::string_view path, uint64_t n)
{
    // The field has 260 bytes and one is for the terminator, so 259 is the longest path. An
    // embedded zero would end the stored text early.
    if (path.size() >= sizeof m_record.LocalPath || path.find('\0') != std::string_view::npos)
        return platform::make_error(ErrorCode::InvalidArgument,
            "the path does not fit the picture index (" + std::to_string(path.size()) + " bytes)");
    auto file = KOV_TRY(open_index(m_path, FileAccess::ReadWrite, FileDisposition::OpenExisting));
    // This replaces the whole buffer, so edits made through record() and not yet written are lost.
    KOV_TRY(read_at(file, n, m_record));
    set_text_field(m_record.LocalPath, path);
    // Only the path's own bytes go back, so fields another writer changed
    // around it are kept.
    KOV_TRY(file.seek(int64_t(n * kPictureIndexRecordSize + offsetof(PictureIndexRecord, LocalPath))));
    // For n = 2 the write starts at 2 * 560 + 296 = 1416 and covers all 260 bytes of the field.
    return file.write(m_record.LocalPath, sizeof m_record.LocalPath);
}

} // namespace kov
