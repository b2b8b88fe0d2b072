/*
 * Splits an object name into the folder of its namespace and the key inside it, by the rules of
 * the given system family and session.
 */
#include "platform/object_name.h"

#include "platform/session.h"

namespace kov::platform {

namespace {

std::string session_folder(uint32_t session)
{
    if (session == 0)
        return "global";
    return "session-" + std::to_string(session);
}

} // namespace

Result<ObjectLocation> locate_object(std::string_view name, OsFamily family, uint32_t session)
{
    // The limit counts the prefix too: after "Global\" at most 253 characters remain for the key.
    if (name.size() > kMaxObjectNameLength)
        return make_error(ErrorCode::InvalidArgument, "object name longer than 260 characters");
    if (name.find('\0') != std::string_view::npos)
        return make_error(ErrorCode::InvalidArgument, "object name holds a NUL character");

    if (family == OsFamily::Win9x) {
        if (name.empty())
            return make_error(ErrorCode::InvalidArgument, "empty object name");
        return ObjectLocation { "global", std::string(name) };
    }

    std::string folder;
    std::string_view key = name;
    // Prefixes are matched with case. "global\X" matches neither, is taken as a plain name and
    // then fails the backslash check below.
    if (name.starts_with(kGlobalPrefix)) {
        folder = "global";
        key.remove_prefix(kGlobalPrefix.size());
    } else if (name.starts_with(kLocalPrefix)) {
        folder = session_folder(session);
        key.remove_prefix(kLocalPrefix.size());
    } else {
        folder = session_folder(session);
    }
    // Catches a bare prefix such as "Local\" as well as an empty name.
    if (key.empty())
        return make_error(ErrorCode::InvalidArgument, "empty object name");
    if (key.find('\\') != std::string_view::npos)
        return make_error(ErrorCode::InvalidArgument, "object name \"" + std::string(name) + "\" holds a backslash after its namespace");
    return ObjectLocation { std::move(folder), std::string(key) };
}

Result<ObjectLocation> locate_object(std::string_view name)
{
    return locate_object(name, profile().platform, current_session_id());
}

} // namespace kov::platform
