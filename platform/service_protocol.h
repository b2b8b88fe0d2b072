// What the built-in supervisor (kovsvcd) and its clients say to each other
// over its socket, runtime/services/supervisor.sock: one fixed-size request,
// one fixed-size reply, each one packet (SOCK_SEQPACKET). A service program
// that the supervisor started attaches to it over the same socket and keeps
// that connection: the supervisor sends it controls there and it reports its
// status there (reports get no reply). Only the supervisor uses the
// supervisor's side; the service manager and the dispatcher the client side.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov::platform::service_protocol {

inline constexpr uint32_t kMagic = 0x4b535643; // "CVSK"
inline constexpr size_t kNameCapacity = 128;
inline constexpr size_t kTextCapacity = 512;

enum class RequestKind : uint32_t {
    Start = 1,          // root only
    Control = 2,        // root only
    QueryStatus = 3,    // anyone
    StartAutomatic = 4, // root only: start every automatic service not running
    Attach = 5,         // a service process the supervisor started
    Report = 6,         // on an attached connection: the service's status
    Reboot = 7,         // root only
};

struct Request {
    uint32_t magic { kMagic };
    uint32_t kind { 0 };
    uint32_t control { 0 };
    uint32_t state { 0 };
    uint32_t exit_code { 0 };
    uint32_t check_point { 0 };
    uint32_t wait_hint_ms { 0 };
    uint32_t name_length { 0 };
    char name[kNameCapacity] {};
};

struct Reply {
    uint32_t magic { kMagic };
    uint32_t error { 0 }; // 0: success; else 1 + ErrorCode
    uint32_t state { 0 };
    int32_t pid { 0 };
    uint32_t exit_code { 0 };
    uint32_t check_point { 0 };
    uint32_t wait_hint_ms { 0 };
    uint32_t text_length { 0 };
    char text[kTextCapacity] {}; // the error's message, or the attached service's name
};

// Sent by the supervisor to an attached service.
struct ControlMessage {
    uint32_t magic { kMagic };
    uint32_t control { 0 };
};

// runtime/services: root's folder of the supervisor's lock and socket.
std::string services_folder();
inline constexpr char kSocketName[] = "supervisor.sock";
inline constexpr char kLockName[] = "supervisor.lock";

Request make_request(RequestKind, std::string_view name = {}, uint32_t control = 0);
std::string name_of(const Request&);

Reply make_reply(const ServiceStatus&, std::string_view text = {});
Reply make_reply(const Error&);
std::string text_of(const Reply&);
// The reply's error, or its status.
Result<ServiceStatus> status_of(const Reply&);

// Connects to this machine's supervisor, which must run as root. NotFound
// (with "the service manager is not running") when nobody listens.
Result<UniqueFd> connect_to_supervisor();

// Sends one request and waits up to `timeout` of real time for its reply
// (never shortened by the profile's time_scale: a loaded machine must not
// turn a slow answer into a failure).
Result<Reply> exchange(int fd, const Request&, Millis timeout);

// Sends one packet without blocking. Busy when the peer's queue is full.
Status send_packet(int fd, const void* data, size_t length);
// Receives one packet of exactly `length` bytes; NotFound when the peer has
// closed, Busy when nothing is there, InvalidArgument for a malformed one.
Status receive_packet(int fd, void* data, size_t length);

inline constexpr Millis kReplyBound { 30000 };

} // namespace kov::platform::service_protocol
