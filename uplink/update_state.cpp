/*
 * Looks for a different program version on the server and downloads it. Run prepares the update
 * folder, dials if asked, and hands the work to check, which fetches the description, validates
 * its tags and calls fetch for the updater and then for the package. The version is written to the
 * store after both files have passed their size and signature checks, so a failed run leaves the
 * old version in place and the next one tries again. Results are 1 for success or nothing to do, 0
 * for failure.
 */
#include "uplink/update_state.h"

#include "foundation/dialup_line.h"
#include "platform/code_signature.h"
#include "platform/file_names.h"
#include "platform/name_case.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "uplink/server_session.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov {

namespace {

constexpr mode_t kUpdaterMode = 0755;
constexpr mode_t kPackageMode = 0644;

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A decimal number of the description; nothing else in the text.
template<typename Number>
std::optional<Number> decimal(std::string_view text)
{
    text = trimmed(text);
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first foreign character, so the end check rejects trailing text: "
    // 42\r\n" gives 42, "42 KB" gives nothing. A number too large for the type sets the error, and
    // so gives nothing too.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

platform::Result<std::string> downloaded_file_name(std::string_view name)
{
    // Both separators count, so a/b\setup.exe gives setup.exe; a name ending in a separator
    // becomes empty and is refused below.
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return platform::make_error(platform::ErrorCode::InvalidArgument, "the file name \"" + std::string(name) + "\" names no file");
    // The type must be unsigned: where char is signed, bytes from 0x80 up would be negative and be
    // refused below as control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return platform::make_error(platform::ErrorCode::InvalidArgument, "a file name with a control character");
    return std::string(name);
}

platform::Result<std::string> prepare_update_folder(const std::string& root)
{
    auto path = KOV_TRY(platform::join_path(root, platform::kUpdateFolder));
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return platform::make_error(platform::ErrorCode::Io, "the folder " + path + " could not be made: " + std::strerror(errno));
    // EEXIST is let through above, so the path is opened here to make sure it is a real folder:
    // O_NOFOLLOW refuses a symbolic link, O_DIRECTORY a plain file. The owner and mode steps use
    // this descriptor, so they concern the folder that was opened.
    platform::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return platform::make_error(platform::ErrorCode::AccessDenied, path + " is no folder");
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid())
        return platform::make_error(platform::ErrorCode::AccessDenied, path + " belongs to another user");
    // The umask can take bits off mkdir's mode, 077 turning 0755 into 0700, so the mode is set
    // explicitly.
    if ((info.st_mode & 07777) != 0755 && ::fchmod(folder.get(), 0755) != 0)
        return platform::make_error(platform::ErrorCode::AccessDenied, "the mode of " + path + " could not be set");
    return path;
}

struct UpdateState::Download {
    std::string url;
    std::string path;
    uint64_t size;
    mode_t mode; // once its signature passed
};

UpdateState::UpdateState() { m_record.Load(); }

void UpdateState::log(const std::string& text, bool error)
{
    m_logger.WriteCom("Update: " + text);
    if (error)
        m_logger.WriteError("Update: " + text);
}

int UpdateState::Run(bool show_messages, bool dial)
{
    auto folder = prepare_update_folder(m_store.RootFolder());
    if (!folder) {
        log(folder.error().message, true);
        return 0;
    }
    int result = 0;
    {
        // line is declared after session and so destroyed first; Connect is given a pointer to the
        // session's run flag.
        ServerSession session;
        DialUpLine line;
        if (dial)
            line.Connect(&session.run_flag(), kUpdateDialTimeout); // its result is not looked at
        result = check(session, *folder, show_messages);
        if (dial)
            line.HangUp();
    }
    // Only an empty folder goes: nothing was downloaded, or nothing stayed.
    ::rmdir(folder->c_str());
    return result;
}

int UpdateState::check(ServerSession& session, const std::string& folder, bool show_messages)
{
    if (!session.Get(ServerCode::UpdateDescription, show_messages))
        return 0;
    const std::string& text = session.last_reply();
    if (text.empty())
        return 1;
    const std::string version_text = ServerSession::ReadTag(text, kTagVersionText);
    // Comes before the other tags are parsed, so a description of the version already stored needs
    // no valid sizes or names.
    if (platform::equal_without_case(version_text, m_store.Version()))
        return 1;

    const auto version = decimal<int32_t>(ServerSession::ReadTag(text, kTagVersion));
    const auto updater_size = decimal<uint64_t>(ServerSession::ReadTag(text, kTagUpdaterSize));
    const auto package_size = decimal<uint64_t>(ServerSession::ReadTag(text, kTagPackageSize));
    if (!version || !updater_size || !package_size) {
        log("the description's version or sizes are no decimal numbers", true);
        return 0;
    }
    auto updater_name = downloaded_file_name(ServerSession::ReadTag(text, kTagUpdaterName));
    auto package_name = downloaded_file_name(ServerSession::ReadTag(text, kTagPackageName));
    if (!updater_name || !package_name) {
        log(!updater_name ? updater_name.error().message : package_name.error().message, true);
        return 0;
    }
    // Both files go into the same folder, so with one name the second download would land on the
    // first file's path.
    if (platform::equal_without_case(*updater_name, *package_name)) {
        log("the updater and the installer package have one name, " + *updater_name, true);
        return 0;
    }
    const Download updater { ServerSession::ReadTag(text, kTagUpdaterUrl), folder + "/" + *updater_name, *updater_size,
        kUpdaterMode };
    const Download package { ServerSession::ReadTag(text, kTagPackageUrl), folder + "/" + *package_name, *package_size,
        kPackageMode };
    // The package is fetched only if the updater passed.
    if (!fetch(session, updater, show_messages) || !fetch(session, package, show_messages))
        return 0;
    m_store.SetVersionNumber(*version);
    m_store.SetVersion(version_text);
    return 1;
}

bool UpdateState::fetch(ServerSession& session, const Download& download, bool show_messages)
{
    if (!session.Download(download.url, show_messages, true, download.path, download.size))
        return false;
    // One descriptor serves the size check, the signature check and the mode change, so they
    // concern the same file even if the path is changed in between.
    platform::UniqueFd file(::open(download.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        log(download.path + " cannot be opened after its download", true);
        return false;
    }
    if (uint64_t(info.st_size) != download.size) {
        log(download.path + " has " + std::to_string(info.st_size) + " bytes, the description says "
            + std::to_string(download.size));
        return false;
    }
    if (auto verified = platform::CodeSignature::Verify(file.get()); !verified.ok()) {
        log(download.path + " is deleted: " + verified.error().message, true);
        ::unlink(download.path.c_str());
        return false;
    }
    if (::fchmod(file.get(), download.mode) != 0) {
        log("the mode of " + download.path + " could not be set", true);
        return false;
    }
    return true;
}

} // namespace kov
