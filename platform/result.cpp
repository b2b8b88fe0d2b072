/*
 * Sorts system errno values into the few error codes callers branch on, and gives each code a
 * fixed English name.
 */
#include "platform/result.h"

#include <cstring>

namespace kov::platform {

Error Error::from_errno(std::string what, int err)
{
    // Stays Io for an errno the switch does not list, such as ENOSPC.
    ErrorCode code = ErrorCode::Io;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        code = ErrorCode::NotFound;
        break;
    case EEXIST:
        code = ErrorCode::AlreadyExists;
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        code = ErrorCode::AccessDenied;
        break;
    case ENOTEMPTY:
        code = ErrorCode::NotEmpty;
        break;
    case EWOULDBLOCK:
    case EBUSY:
        code = ErrorCode::Busy;
        break;
    case ETIMEDOUT:
        code = ErrorCode::TimedOut;
        break;
    case EINVAL:
        code = ErrorCode::InvalidArgument;
        break;
    default:
        break;
    }
    // Several errnos share a code, so the raw one is kept too: ENOTDIR gives NotFound with
    // system_error still ENOTDIR.
    return Error { code, what + ": " + std::strerror(err), 0, err };
}

// Returns string literals, so the caller never frees them.
const char* to_string(ErrorCode code)
{
    switch (code) {
    case ErrorCode::NotFound: return "not found";
    case ErrorCode::AlreadyExists: return "already exists";
    case ErrorCode::AccessDenied: return "access denied";
    case ErrorCode::MoreData: return "more data";
    case ErrorCode::NotEmpty: return "not empty";
    case ErrorCode::Busy: return "busy";
    case ErrorCode::TimedOut: return "timed out";
    case ErrorCode::InvalidArgument: return "invalid argument";
    case ErrorCode::Io: return "i/o error";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new one lacks its name.
    return "unknown error";
}

} // namespace kov::platform
