/*
 * Answers lookups from one map that is built on the first call and not changed afterwards. The
 * system file is read first and the built-in rows are added second, and since emplace keeps the
 * entry already present, the order of these two passes decides which one wins. Keys are stored in
 * lower case and the argument is lowered before the search, so both sides must keep the same
 * folding.
 */
#include "web/content_types.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace kov::web {

namespace {

constexpr char kSystemTable[] = "/etc/mime.types";

std::string lower(std::string_view text)
{
    std::string out(text);
    // Without the cast, a byte above 127 could reach tolower as a negative value, which is
    // undefined.
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::map<std::string, std::string> load_types()
{
    std::map<std::string, std::string> types;
    // "type ext ext ..." lines; "#" starts a comment.
    std::ifstream in(kSystemTable);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string type, extension;
        words >> type;
        // A type listed without extensions adds nothing.
        while (words >> extension)
            types.emplace(lower(extension), type);
    }
    const std::pair<const char*, const char*> built_in[] = {
        { "html", "text/html" }, { "chtml", "text/html" }, { "xhtml", "application/xhtml+xml" },
        { "wml", "text/vnd.wap.wml" }, { "wbmp", "image/vnd.wap.wbmp" }, { "jpg", "image/jpeg" }, { "gif", "image/gif" },
        { "cab", "application/vnd.ms-cab-compressed" }, { "avi", "video/x-msvideo" }, { "mpeg", "video/mpeg" },
        { "mpg", "video/mpeg" }, { "mpg4", "video/mp4" }, { "movie", "video/x-sgi-movie" },
    };
    for (const auto& [extension, type] : built_in)
        types.emplace(extension, type); // the system's entry, when there is one, stays
    return types;
}

} // namespace

std::optional<std::string> content_type_for(std::string_view extension)
{
    static const std::map<std::string, std::string> types = load_types();
    auto found = types.find(lower(extension));
    if (found == types.end())
        return std::nullopt;
    return found->second;
}

} // namespace kov::web
