/*
 * Turns a request's address into a response on the socket. Answer first runs MapAddress, which
 * admits the address through CheckAddress, lets the dynamic names act and finds the stored entry
 * with look_up; BuildResponseHead follows only when that has not settled the request. The steps
 * pass their results on in the request itself: file_path names what to serve, while generated and
 * body_text carry a page made in memory. A full response is written in a fixed order: status,
 * headers, blank line, then the body object.
 */
#include "web/address_answerer.h"

#include "foundation/markup_escape.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "web/content_types.h"
#include "web/http_date.h"
#include "web/http_service_module.h"
#include "web/request_socket.h"

#include <cstdio>
#include <sys/stat.h>

namespace kov::web {

namespace {

enum class EntryKind {
    Missing,
    File,
    Folder,
};

// What look_up found. The default kind is Missing, so an early return reports absence without
// setting anything, and the other fields count only when kind is File or Folder.
struct Entry {
    EntryKind kind { EntryKind::Missing };
    std::string path;       // the resolved path, without a trailing "/"
    std::string below_root; // "" for the root itself, else "Cam3/JPG/x.jpg"
    SystemTime modified {};
};

// `relative` below `root`, names without regard to case. Anything that is not
// a plain file or folder on the way (a symbolic link above all) is missing.
Entry look_up(const std::string& root, const std::string& relative)
{
    Entry entry;
    auto resolved = platform::resolve_path(root, relative);
    if (!resolved.ok())
        return entry;
    std::string path = *resolved;
    // A folder address such as "Cam3/" may resolve with its slash. Trimming stops at the root's
    // own length, so the root path is never shortened.
    while (path.size() > root.size() && path.back() == '/')
        path.pop_back();
    // The added "/" makes this a test for whole names: with the root "/web", the path "/website/a"
    // is turned down although it begins with "/web".
    if (path != root && path.rfind(root + "/", 0) != 0)
        return entry;
    // Every step from the root down must be a real folder, the last a folder or file.
    for (size_t at = root.size(); at <= path.size();) {
        // path[at] is the slash before the next name, so the search starts one further on. For the
        // root "/web" and the path "/web/Cam3/x.jpg" the ends found are those of "/web/Cam3" and
        // then of the whole path. When the path is the root itself, the single pass checks the
        // root.
        size_t end = path.find('/', at + 1);
        if (end == std::string::npos)
            end = path.size();
        struct stat status {};
        // lstat reports on a link itself instead of following it, so a link is neither a folder
        // nor a regular file below and ends the walk as missing.
        if (::lstat(path.substr(0, end).c_str(), &status) != 0)
            return entry;
        bool last = end == path.size();
        if (S_ISDIR(status.st_mode)) {
            if (last)
                entry.kind = EntryKind::Folder;
        } else if (S_ISREG(status.st_mode) && last) {
            entry.kind = EntryKind::File;
        } else {
            // Also reached for a regular file in the middle of the path: "x.jpg/more" is missing
            // even though "x.jpg" exists. MapAddress relies on this when it walks back.
            return entry;
        }
        if (last)
            entry.modified = SystemTime(std::chrono::seconds(status.st_mtim.tv_sec));
        at = end;
        if (last)
            break;
    }
    entry.path = path;
    // Cut from the resolved path, not from `relative`, so a redirection carries the resolved
    // names. The extra 1 skips the slash after the root.
    entry.below_root = path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
    return entry;
}

// The text after the last dot of the last name, without the dot. Looking at the last name alone
// keeps a dot in a folder name out: "a.b/c" gives "", "x.tar.gz" gives "gz" and ".jpg" gives
// "jpg".
std::string extension_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

std::string name_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Every byte outside letters, digits, "-", ".", "_" and "~" percent-encoded.
std::string link_encoded(std::string_view name)
{
    std::string out;
    // The byte must be unsigned: isalnum is undefined for negative values, and "%02X" would print
    // a sign-extended number too long for `hex`. A space becomes "%20", and a "/" inside a name
    // becomes "%2F".
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Both arguments go into the markup unescaped, so pass fixed text only, as the listing does.
std::string icon_markup(const char* icon, const char* alt)
{
    return std::string("<img src=\"/") + icon + "\" align=bottom alt=\"" + alt + "\" border=0 width=16 height=16>";
}

// A stored file's bytes, a piece at a time; the file is closed at its end.
class FileBody final : public ResponseBody {
public:
    FileBody(platform::SharedFile file, uint64_t size)
        : m_file(std::move(file))
        , m_left(size)
    {
    }
    platform::Status fill(std::string& buffer, size_t room) override
    {
        // The smaller value is taken in 64 bits before narrowing, so a large remainder is not cut
        // off where size_t is smaller. The buffer is appended to, never overwritten.
        size_t wanted = size_t(std::min<uint64_t>(room, m_left));
        size_t start = buffer.size();
        buffer.resize(start + wanted);
        size_t got = KOV_TRY(m_file.read(buffer.data() + start, wanted));
        buffer.resize(start + got);
        // Content-length has already promised the full size, so a short read has to end as an
        // error. A file that grows meanwhile is sent only up to the size it was opened with.
        if (got < wanted)
            return platform::make_error(platform::ErrorCode::Io, "the file became shorter while it was sent");
        m_left -= got;
        if (m_left == 0)
            m_file.close();
        return {};
    }
    // True from the start for an empty file, which needs no fill.
    bool finished() const override { return m_left == 0; }

private:
    platform::SharedFile m_file;
    uint64_t m_left;
};

} // namespace

std::string redirect_location(std::string_view host, int port, std::string_view below_root)
{
    std::string location = "http://" + std::string(host);
    if (port != 80)
        location += ":" + std::to_string(port);
    return location + "/" + std::string(below_root);
}

platform::Result<platform::SharedFile> open_stored_file(const std::string& path)
{
    return platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting, { .lock_bound = platform::Millis(0) });
}

AddressAnswerer::AddressAnswerer(HttpServiceModule& module)
    : m_module(module)
{
}

// Only tests admission: no dynamic name acts and the request is left unchanged, unlike in
// CheckAddress.
bool AddressAnswerer::RefusesAddress(CRequestSocket& socket)
{
    return !admit_address(socket.request().address);
}

std::optional<AdmittedAddress> AddressAnswerer::CheckAddress(CRequestSocket& socket)
{
    auto admitted = admit_address(socket.request().address);
    if (!admitted)
        return std::nullopt;
    CRequest& r = socket.request();
    r.camera = admitted->camera;
    // Set before the actions run, so they see the camera and a provisional path. MapAddress later
    // replaces the path by the resolved one for stored entries.
    r.file_path = m_module.WebRoot() + admitted->address;
    socket.SetSessionCacheMode(CacheMode::Private);
    // Every matching entry acts, in the order the table gives them. One match is enough to turn
    // the session's cache mode from Private to NoCache, even when the entry has no action.
    for (const auto* entry : m_names.matching(*admitted)) {
        socket.SetSessionCacheMode(CacheMode::NoCache);
        if (entry->action)
            entry->action(socket, *admitted);
    }
    return admitted;
}

// True means nothing is left to do now, which includes a request an action has answered or parked.
// False leaves either a generated page in the request or a file_path naming an existing file or
// folder.
bool AddressAnswerer::MapAddress(CRequestSocket& socket, std::optional<AdmittedAddress>& admitted)
{
    admitted = CheckAddress(socket);
    if (!admitted) {
        socket.WriteStatusOnly(400);
        return true;
    }
    // An action that answered (a live picture) or will answer later is all.
    if (socket.status_written() || socket.parked())
        return true;
    CRequest& r = socket.request();
    if (r.generated)
        return false;
    const std::string& root = m_module.WebRoot();
    // Drops the leading "/", since look_up takes names relative to the root. The address must hold
    // at least one character, or substr throws.
    std::string relative = admitted->address.substr(1);
    // An address may run on past a file. "Cam3/x.jpg/more" is missing, its parent "Cam3/x.jpg" is
    // a file and is served; "Cam3/none.jpg" leads back to the folder "Cam3" and gets 404.
    Entry entry = look_up(root, relative);
    // Walk back to the nearest existing entry: only a file there is served.
    while (entry.kind == EntryKind::Missing && !relative.empty()) {
        while (!relative.empty() && relative.back() == '/')
            relative.pop_back();
        size_t slash = relative.rfind('/');
        relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        entry = look_up(root, relative);
        if (entry.kind == EntryKind::Folder) {
            socket.WriteStatusOnly(404);
            return true;
        }
    }
    if (entry.kind == EntryKind::Missing) {
        socket.WriteStatusOnly(404);
        return true;
    }
    r.file_path = entry.path;
    if (entry.kind == EntryKind::Folder) {
        Entry document = look_up(root, entry.below_root.empty() ? std::string("index.html") : entry.below_root + "/index.html");
        // The root redirects to "index.html" whether or not that file exists; the next request
        // then gets the page or 404. Any other folder redirects only when it has the file, and is
        // otherwise left to the folder listing.
        if (entry.below_root.empty() || document.kind == EntryKind::File) {
            std::string below = document.kind == EntryKind::File ? document.below_root
                : entry.below_root.empty()                       ? std::string("index.html")
                                                                 : entry.below_root + "/index.html";
            socket.WriteStatus(302);
            socket.WriteHeader("Location", redirect_location(r.host, m_module.port(), below));
            socket.QueueText("\r\n");
            return true;
        }
    }
    return false;
}

void AddressAnswerer::write_content_type(CRequestSocket& socket, std::string_view extension)
{
    auto type = content_type_for(extension);
    if (!type)
        return;
    // A client whose Accept header does not name application/xhtml+xml gets the page as text/html.
    // Without an Accept header the type from the table stays.
    if (extension.find("xhtml") != std::string_view::npos || extension.find("XHTML") != std::string_view::npos) {
        CRequest& r = socket.request();
        if (r.HasHeader("accept") && r.GetHeader("accept").find("application/xhtml+xml") == std::string::npos)
            type = "text/html";
    }
    socket.WriteHeader("Content-type", *type);
}

void AddressAnswerer::BuildResponseHead(CRequestSocket& socket, const AdmittedAddress& admitted)
{
    CRequest& r = socket.request();
    auto now = platform::current_clock().now();
    if (r.generated) {
        // An empty body means the page could not be produced, so the client gets 503 instead of an
        // empty 200.
        if (r.body_text.empty()) {
            socket.WriteStatusOnly(503);
            return;
        }
        socket.WriteStatus(200);
        // The extension comes from the address here, because a generated page has no stored file
        // to take it from.
        write_content_type(socket, admitted.extension);
        socket.WriteNumberHeader("Content-length", int64_t(r.body_text.size()));
        socket.WriteHeader("Last-Modified", format_http_date(now));
        socket.QueueText("\r\n");
        socket.SetBody(std::make_unique<TextBody>(r.body_text));
        return;
    }
    std::string name = name_of(r.file_path);
    // Names beginning with a dot are refused whether they are files or folders; the listing leaves
    // them out as well.
    if (!name.empty() && name[0] == '.') {
        socket.WriteStatusOnly(403);
        return;
    }
    struct stat status {};
    bool is_folder = ::stat(r.file_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (is_folder) {
        if (!m_module.Settings().GetFolderListing()) {
            socket.WriteStatusOnly(403);
            return;
        }
        // Built before the status is written, since Content-length needs the finished size.
        std::string listing = WriteFolderListing(socket, admitted);
        socket.WriteStatus(200);
        socket.WriteHeader("Content-type", "text/html; charset=iso-8859-1");
        socket.WriteNumberHeader("Content-length", int64_t(listing.size()));
        socket.QueueText("\r\n");
        socket.SetBody(std::make_unique<TextBody>(std::move(listing)));
        return;
    }
    auto file = m_open(r.file_path);
    if (!file.ok()) {
        socket.WriteStatusOnly(503);
        return;
    }
    auto size = file->size();
    auto modified = file->creation_time();
    // Without a size there is no Content-length to send, so this ends in 503. A missing time is
    // tolerated: the condition is then skipped and Last-Modified left out.
    if (!size.ok()) {
        socket.WriteStatusOnly(503);
        return;
    }
    if (modified.ok() && r.HasHeader("if-modified-since")) {
        auto since = parse_http_date(r.GetHeader("if-modified-since"));
        // HTTP dates carry whole seconds. Without the rounding, a file stamped 12:00:00.7 would
        // look newer than the 12:00:00 the client was given and would be sent again each time. An
        // unreadable date leaves `since` empty, and the whole file is sent.
        auto file_second = std::chrono::floor<std::chrono::seconds>(*modified);
        if (since && file_second <= *since) {
            socket.WriteStatusOnly(304);
            return;
        }
    }
    socket.WriteStatus(200);
    // Taken from the mapped file, not from the address, which may run on past the file's name
    // after the walk back in MapAddress.
    write_content_type(socket, extension_of(r.file_path));
    socket.WriteNumberHeader("Content-length", int64_t(*size));
    if (modified.ok())
        socket.WriteHeader("Last-Modified", format_http_date(*modified));
    socket.QueueText("\r\n");
    socket.SetBody(std::make_unique<FileBody>(std::move(*file), *size));
}

std::string AddressAnswerer::WriteFolderListing(CRequestSocket& socket, const AdmittedAddress& admitted)
{
    CRequest& r = socket.request();
    bool icons = m_module.ShowIcons();
    std::string page = "<html>\r\n<body style=\"font-family: Arial; font-size: 10pt\">\r\n<h4>";
    page += html_escaped("http://" + r.host + admitted.address);
    page += "</h4><p>\n";
    page += std::string("<pre> Last Modified       Size ") + (icons ? icon_markup(platform::kBlankIcon, "     ") : "") + "Name\n<hr>\n";
    size_t lines = 0;
    // The folder is read once per pattern, so lines are grouped by pattern. A pattern that cannot
    // be listed adds no lines; if none adds any, the page says "empty".
    for (const auto& pattern : admitted_patterns()) {
        auto entries = platform::list_folder(r.file_path, pattern);
        if (!entries.ok())
            continue;
        for (const auto& entry : *entries) {
            if (entry.name.empty() || entry.name[0] == '.')
                continue;
            // Every variant shows as eight characters once the browser has decoded the entities,
            // which keeps the columns straight inside <pre>. 1536 bytes give "      1K" and 1023
            // bytes "    < 1K". The 4 GB limit keeps the quotient at 4194303 or less, which fits
            // both an int and seven digits.
            char size_column[32];
            if (entry.is_folder)
                std::snprintf(size_column, sizeof size_column, "  Folder");
            else if (entry.size > 0xFFFFFFFFull)
                std::snprintf(size_column, sizeof size_column, "   &gt; 4GB");
            else if (entry.size >= 1024)
                std::snprintf(size_column, sizeof size_column, "%7dK", int(entry.size / 1024));
            else
                std::snprintf(size_column, sizeof size_column, "    &lt; 1K");
            std::string icon;
            if (icons) {
                std::string extension = extension_of(entry.name);
                // Lower case first, so that "X.JPG" gets the picture icon too.
                for (char& c : extension)
                    c = char(std::tolower(static_cast<unsigned char>(c)));
                const char* file = entry.is_folder ? platform::kFolderIcon
                    : extension == "jpg"           ? platform::kPictureIcon
                    : extension == "gif"           ? platform::kGifIcon
                                                   : platform::kFileIcon;
                icon = icon_markup(file, "");
            }
            char time_column[32];
            std::snprintf(time_column, sizeof time_column, "%-15s", format_listing_time(entry.modified).c_str());
            // The name is encoded twice for the link, first for the address and then for the
            // attribute, but only escaped where it is shown. `icon` is finished markup and must
            // not be escaped.
            page += " " + std::string(time_column) + " " + size_column + " <a href=\""
                + html_escaped(admitted.address + link_encoded(entry.name)) + "\">" + icon + html_escaped(entry.name)
                + "</a>\n";
            ++lines;
        }
    }
    if (lines == 0)
        page += "<strong>empty</strong>\n";
    page += "<hr>\r\n</pre>\n</p>\r\n</body>\r\n</html>\r\n";
    return page;
}

void AddressAnswerer::Answer(CRequestSocket& socket)
{
    std::optional<AdmittedAddress> admitted;
    if (MapAddress(socket, admitted))
        return;
    // `admitted` is always set here: MapAddress returns true whenever admission fails.
    BuildResponseHead(socket, *admitted);
}

} // namespace kov::web
