// One request as the web server read it, and what became of it. Shared by
// reference count between its connection and the module's request list,
// which keeps it after the connection until it is done (its connection has
// ended) and has been logged. Only the loop's thread touches it.
#pragma once

#include "web/request_reader.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kov::web {

class CRequest {
public:
    CRequest() = default;
    CRequest(const CRequest&) = delete;
    CRequest& operator=(const CRequest&) = delete;

    void AddRef() { ++m_references; }
    // Destroys the record at the last reference.
    void Release()
    {
        if (--m_references == 0)
            delete this;
    }

    // The value of a header, the name lower-cased first; empty when absent.
    std::string GetHeader(std::string_view name) const;
    bool HasHeader(std::string_view name) const;

    int32_t session_cookie { 0 }; // the session number the client sent, 0 when none
    std::string host;
    std::string peer_address;
    std::string local_address;
    std::string method;
    std::string address; // the path of the target, percent-decoded
    std::string version;
    std::string query;   // after the first "?", not decoded
    std::string user_name;
    std::string password;
    bool may_switch_alarm { false }; // the right of the user this request is authorised as
    RequestHead head;     // everything the reader took, headers included
    int64_t content_length { 0 };
    std::string file_path;
    std::string body_text;        // a generated page (or picture) that is the response
    bool generated { false };     // the body text, not a file, is the response
    std::optional<int> camera;    // the camera of the admitted folder
    int status_code { 0 }; // 0 until a status line is written
    bool done { false };   // its connection has ended
    std::chrono::system_clock::time_point request_time;

private:
    ~CRequest() = default;
    int m_references { 1 };
};

// Holds one reference to a request for as long as it lives.
class RequestRef {
public:
    RequestRef() = default;
    // Takes over the reference the caller holds.
    static RequestRef adopt(CRequest* request)
    {
        RequestRef ref;
        ref.m_request = request;
        return ref;
    }
    // Adds a reference of its own.
    static RequestRef share(CRequest* request)
    {
        request->AddRef();
        return adopt(request);
    }
    RequestRef(RequestRef&& other) noexcept
        : m_request(std::exchange(other.m_request, nullptr))
    {
    }
    RequestRef& operator=(RequestRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_request = std::exchange(other.m_request, nullptr);
        }
        return *this;
    }
    ~RequestRef() { reset(); }

    void reset()
    {
        if (m_request)
            std::exchange(m_request, nullptr)->Release();
    }
    CRequest* get() const { return m_request; }
    CRequest* operator->() const { return m_request; }
    CRequest& operator*() const { return *m_request; }
    explicit operator bool() const { return m_request != nullptr; }

private:
    CRequest* m_request { nullptr };
};

} // namespace kov::web
