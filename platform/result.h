// Errors as values. A function that can fail returns Result<T> (or Status when
// it has nothing else to say); the caller has to look before using the value.
#pragma once

#include <cassert>
#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace kov::platform {

enum class ErrorCode {
    NotFound,        // no such key, value, object, file or entry
    AlreadyExists,
    AccessDenied,
    MoreData,        // the caller's buffer is too small; Error::needed says how big
    NotEmpty,        // a key with sub-keys, a folder with entries
    Busy,            // a lock or share mode could not be had within its bound
    TimedOut,
    InvalidArgument,
    Io,              // any other failure of the system below us
};

struct Error {
    ErrorCode code { ErrorCode::Io };
    std::string message;
    size_t needed { 0 };    // for MoreData
    int system_error { 0 }; // errno, when the failure came from the system

    static Error from_errno(std::string what, int err = errno);
};

const char* to_string(ErrorCode);

template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_storage(std::move(value))
    {
    }
    Result(Error error)
        : m_storage(std::move(error))
    {
    }

    bool ok() const { return m_storage.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value()
    {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(m_storage);
    }
    const T& value() const
    {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(m_storage);
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const Error& error() const
    {
        assert(!ok() && "error() of a successful Result");
        return std::get<1>(m_storage);
    }
    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> m_storage;
};

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error)
        : m_error(std::move(error))
        , m_failed(true)
    {
    }
    static Status success() { return {}; }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const
    {
        assert(m_failed && "error() of a successful Status");
        return m_error;
    }

private:
    Error m_error;
    bool m_failed { false };
};

inline Error make_error(ErrorCode code, std::string message)
{
    return Error { code, std::move(message), 0, 0 };
}

} // namespace kov::platform

// TRY(expr): evaluate a Result or Status; on failure return its error from the
// enclosing function, otherwise yield the value (for Result).
#define KOV_TRY(expr)                                     \
    ({                                                    \
        auto _kov_try_result = (expr);                    \
        if (!_kov_try_result.ok())                        \
            return _kov_try_result.error();               \
        ::kov::platform::detail::take(_kov_try_result);   \
    })

namespace kov::platform::detail {
template<typename T>
T take(Result<T>& r) { return std::move(r.value()); }
inline void take(Status&) { }
}
