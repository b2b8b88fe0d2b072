/*
 * Works out where a camera's pictures, pre-alarm pictures and jobs go and what their files are
 * called. The constructor builds the paths, and prepare() then creates the folders and takes over
 * their spelling on disk, so it belongs before any use of the paths. FirstFreePictureNumber() sets
 * the counter from the pictures already there, and NextPictureName() counts on from it past names
 * that are taken.
 */
#include "camera/picture_folders.h"

#include "foundation/unique_file.h"
#include "platform/file_names.h"
#include "platform/paths.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace kov {

namespace {

// Job names in the post box end in "_" + 8 digits + ".ipr"; the name part
// keeps well inside the 255 bytes a file name may have.
constexpr size_t kMaxNamePart = 200;

// A path that cannot be joined becomes an empty string, which prepare() looks for in the camera
// folder.
std::string joined(std::string_view base, std::initializer_list<std::string_view> parts)
{
    auto path = platform::join_path(base, parts);
    return path ? *path : std::string();
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a link whose target is gone still counts as a taken name.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The number of a name "dddddddd.jpg" (any case), or -1.
int64_t picture_number_of(std::string_view name)
{
    // Eight digits and four characters of extension make 12: "00000042.JPG" gives 42, a longer or
    // shorter name -1.
    if (name.size() != 12 || !platform::matches_pattern(name.substr(8), ".jpg"))
        return -1;
    int64_t number = 0;
    for (char c : name.substr(0, 8)) {
        if (c < '0' || c > '9')
            return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

void delete_matching(const std::string& folder, std::string_view pattern)
{
    auto entries = platform::list_folder(folder, pattern, platform::ListKind::FilesOnly);
    if (!entries)
        return;
    // The result is not looked at: one file that cannot be deleted does not keep the others.
    for (const auto& entry : *entries)
        ::unlink((folder + "/" + entry.name).c_str());
}

} // namespace

std::string picture_file_name(uint32_t number)
{
    // 42 gives "00000042.jpg". Eight digits are a minimum: a number above kLastPictureNumber would
    // give a longer name, which picture_number_of() does not count.
    char name[32];
    std::snprintf(name, sizeof name, "%8.8lu.jpg", static_cast<unsigned long>(number));
    return name;
}

std::string ftp_job_file_name(uint32_t number)
{
    char name[32];
    std::snprintf(name, sizeof name, "%8.8lu%s", static_cast<unsigned long>(number), platform::kJobExtension);
    return name;
}

std::string safe_file_name_part(std::string_view camera_name)
{
    // Each unsafe byte is replaced by one underscore, so "Hall: east/2" becomes "Hall_ east_2" and
    // the length stays. With the underscore put before a leading dot, the part has at most 201
    // bytes.
    std::string part;
    for (char c : camera_name.substr(0, kMaxNamePart)) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unsafe = byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?'
            || c == '"' || c == '<' || c == '>' || c == '|';
        part.push_back(unsafe ? '_' : c);
    }
    // No hidden name, no "." or "..", and never the temporary files' prefix.
    if (part.empty() || part.front() == '.')
        part.insert(part.begin(), '_');
    return part;
}

std::string mail_job_file_name(std::string_view camera_name, uint32_t number)
{
    return safe_file_name_part(camera_name) + "_" + ftp_job_file_name(number);
}

PictureFolders::PictureFolders(std::string root, int camera_number)
    : m_root(std::move(root))
{
    char camera[32];
    std::snprintf(camera, sizeof camera, platform::kCameraFolderFormat, camera_number);
    m_camera_folder = joined(m_root, { platform::kAlarmFolder, camera });
    m_picture_folder = joined(m_camera_folder, { platform::kPicturesFolder });
    m_prealarm_folder = joined(m_picture_folder, { platform::kTempFolder });
    m_job_folder = joined(m_picture_folder, { platform::kFtpFolder });
    // These two lie directly under the root, so all cameras of one installation share them.
    m_post_box = joined(m_root, { platform::kPostBoxFolder });
    m_messages_folder = joined(m_root, { platform::kPostBoxMessagesFolder });
}

platform::Status PictureFolders::prepare()
{
    if (m_camera_folder.empty())
        return platform::make_error(platform::ErrorCode::InvalidArgument, "the installation root is unknown");
    // Outer folders come before the ones inside them. create_folders() takes the path below the
    // root, hence the cut at the root's length.
    for (std::string* folder : { &m_camera_folder, &m_picture_folder, &m_prealarm_folder, &m_job_folder, &m_post_box,
             &m_messages_folder }) {
        // An existing folder keeps its spelling.
        auto made = KOV_TRY(platform::create_folders(m_root, folder->substr(m_root.size())));
        *folder = std::move(made);
    }
    // Comes last because the loop may have changed the pre-alarm folder's spelling.
    empty_prealarm_folder();
    return {};
}

void PictureFolders::empty_prealarm_folder()
{
    delete_matching(m_prealarm_folder, "*.jpg");
    delete_matching(m_prealarm_folder, platform::kMessagePattern);
}

void PictureFolders::FirstFreePictureNumber()
{
    // Starts at -1, which is also what a name without a picture number gives, so such files never
    // raise it.
    int64_t highest = -1;
    if (auto entries = platform::list_folder(m_picture_folder, "*.jpg", platform::ListKind::FilesOnly)) {
        for (const auto& entry : *entries)
            highest = std::max(highest, picture_number_of(entry.name));
    }
    // A highest number of 41 gives 42; with no pictures, or with 99999999 reached, counting starts
    // at 0.
    m_picture_number = highest < 0 || highest >= kLastPictureNumber ? 0 : uint32_t(highest + 1);
}

platform::Result<NumberedPicture> PictureFolders::NextPictureName()
{
    // The limit keeps a full range from holding up the caller without end. The name is only looked
    // up, not reserved, so the file has to be created before another writer takes it.
    for (int attempt = 0; attempt < kPictureNameAttempts; ++attempt) {
        if (m_picture_number > kLastPictureNumber)
            m_picture_number = 0;
        // Moves on even when the name turns out to be taken, so the next attempt tries another
        // one. After 99999999 the check above wraps to 0.
        const uint32_t number = m_picture_number++;
        std::string path = m_picture_folder + "/" + picture_file_name(number);
        if (!exists(path))
            return NumberedPicture { std::move(path), number };
    }
    return platform::make_error(platform::ErrorCode::AlreadyExists,
        "no free picture name in " + m_picture_folder + " near number " + std::to_string(m_picture_number));
}

std::string prealarm_file_name(int32_t number)
{
    char name[32];
    std::snprintf(name, sizeof name, "%5.5ld.jpg", static_cast<long>(number));
    return name;
}

// Gives the bare name without its folder and does not look whether it exists: after
// reset_prealarm_count() the same names come again.
std::string PictureFolders::NextPrealarmName() { return prealarm_file_name(m_prealarm_count++); }


} // namespace kov
