/*
 * Fills, publishes and reads back a fixed-size job record that lies in memory exactly as it does
 * on disk. The text setters share one bounded copy and the getters one bounded read. The file
 * methods move the raw bytes without conversion: whole into a newly published file, or from and to
 * the start of a file the caller holds open.
 */
#include "foundation/upload_job.h"

#include "foundation/unique_file.h"
#include "platform/shared_file.h"

#include <cstring>

namespace kov {

namespace {

using platform::ErrorCode;
using platform::make_error;

template<size_t N>
platform::Status set_text(char (&field)[N], std::string_view text, const char* what)
{
    // One byte is kept for the terminating zero: a field of 260 takes 259 characters and refuses
    // 260. An inner zero is refused too, since text_of would stop at it.
    if (text.size() >= N || text.find('\0') != std::string_view::npos)
        return make_error(ErrorCode::InvalidArgument,
            std::string(what) + " does not fit the job's field of " + std::to_string(N - 1) + " characters");
    // Clearing the whole field supplies the terminating zero and leaves no tail of a longer older
    // text in the published bytes.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
    return {};
}

template<size_t N>
std::string text_of(const char (&field)[N])
{
    // A record read from a file may fill a field without any zero; strnlen then stops at N.
    return std::string(field, strnlen(field, N));
}

} // namespace

UploadJob::UploadJob()
{
    std::memset(&m_record, 0, sizeof m_record);
}

platform::Status UploadJob::SetFileName(std::string_view name)
{
    return set_text(m_record.FileName, name, "the file name");
}

platform::Status UploadJob::SetCameraName(std::string_view name)
{
    return set_text(m_record.CameraName, name, "the camera name");
}

platform::Status UploadJob::SetLocalPath(std::string_view path)
{
    return set_text(m_record.LocalPath, path, "the local path");
}

platform::Status UploadJob::SetRemotePath(std::string_view path)
{
    return set_text(m_record.RemotePath, path, "the remote path");
}

std::string UploadJob::FileName() const { return text_of(m_record.FileName); }
std::string UploadJob::CameraName() const { return text_of(m_record.CameraName); }
std::string UploadJob::LocalPath() const { return text_of(m_record.LocalPath); }
std::string UploadJob::RemotePath() const { return text_of(m_record.RemotePath); }

std::span<const uint8_t> UploadJob::bytes() const
{
    return { reinterpret_cast<const uint8_t*>(&m_record), sizeof m_record };
}

platform::Status UploadJob::Write(std::string_view folder, std::string_view name, FolderSync folder_sync) const
{
    KOV_TRY(publish_file_replacing(folder, name, bytes(), folder_sync));
    return {};
}

platform::Result<UploadJob> UploadJob::Read(const std::string& path)
{
    auto file = KOV_TRY(platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting));
    return ReadFrom(file);
}

platform::Result<UploadJob> UploadJob::ReadFrom(platform::SharedFile& file)
{
    KOV_TRY(file.seek(0));
    UploadJob job;
    size_t done = 0;
    auto* into = reinterpret_cast<uint8_t*>(&job.m_record);
    // A read may return fewer bytes than asked, so the loop goes on until the record is full.
    // Bytes after it are ignored.
    while (done < kUploadJobSize) {
        size_t n = KOV_TRY(file.read(into + done, kUploadJobSize - done));
        if (n == 0)
            return make_error(ErrorCode::InvalidArgument, file.path() + " is shorter than a job");
        done += n;
    }
    return job;
}

platform::Status UploadJob::WriteTo(platform::SharedFile& file) const
{
    // ReadFrom leaves the position behind the record; without this seek a write back would land
    // there.
    KOV_TRY(file.seek(0));
    KOV_TRY(file.write(&m_record, sizeof m_record));
    return {};
}

} // namespace kov
