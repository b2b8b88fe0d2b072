// The object broker: how a user's process changes an object of root's that
// root granted to users. Root's granted objects live in files that users may
// only read (root-owned, 0644): a user maps them read-only and waits on them
// directly, and everything that changes one (setting or resetting an event,
// taking or releasing a mutex, writing a mapping) is asked of the broker,
// kovobjd, a root service listening on runtime/broker/objects.sock. The
// broker checks the caller by the kernel's peer credentials against the
// object's grant, acts on the object itself and holds it open for the caller.
//
// One connection of a process holds its opens and carries its sets, resets
// and writes; each thread that takes a mutex has a connection of its own, on
// which the broker holds the mutex for that thread. A connection that ends
// (its thread or process ended) releases what it held: its mutexes go to
// their next owner as abandoned.
//
// Requests and replies are single datagrams of a bounded size; a request
// never blocks the broker for longer than kMaxBrokerWait (a longer lock is
// asked again), and every uid has a bounded number of connections.
#pragma once

#include "platform/named_object.h"
#include "platform/named_mutex.h"
#include "platform/object_name.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kov::platform {

inline constexpr const char* kBrokerFolder = "broker";
inline constexpr const char* kBrokerSocketName = "objects.sock";
inline constexpr size_t kMaxBrokerWrite = 32768;
inline constexpr uint32_t kMaxBrokerWaitMillis = 250;
inline constexpr size_t kMaxBrokerConnectionsPerUid = 64;
inline constexpr size_t kMaxBrokerObjectsPerConnection = 512;

enum class BrokerOp : uint32_t { Open = 1, Close, Set, Reset, Lock, Unlock, Write };

struct BrokerRequest {
    uint32_t op;
    uint32_t kind;
    uint32_t session;
    uint32_t name_length;
    uint64_t offset; // writes: where in the mapping's data
    uint32_t length; // writes: how many bytes follow the request
    uint32_t wait_millis; // locks: how long this request may wait (real time)
    char name[kMaxObjectNameLength + 4];
};

struct BrokerReply {
    uint32_t ok;
    uint32_t code; // ErrorCode when not ok
    uint32_t abandoned; // locks
    uint32_t reserved;
    uint64_t data_size;   // opens: a mapping's data size
    uint64_t data_offset; // opens: where a mapping's data starts in its file
    char message[240];
};

inline constexpr size_t kMaxBrokerRequestSize = sizeof(BrokerRequest) + kMaxBrokerWrite;

// Where the broker listens on this machine.
std::string broker_socket_path();

// The caller's side, for users' handles on root's objects. Thread-safe.
struct BrokeredOpen {
    int fd; // the object's file, read-only, close-on-exec
    uint64_t data_size;
    uint64_t data_offset;
};
Result<BrokeredOpen> broker_open(std::string_view name, ObjectKind);
void broker_close(std::string_view name, ObjectKind);
Status broker_set(std::string_view name, bool set);
Status broker_write(std::string_view name, uint64_t offset, std::span<const std::byte>);
// On the calling thread's own connection; waits up to `timeout` in bounded
// requests.
Result<LockResult> broker_lock(std::string_view name, WaitTimeout timeout);
Status broker_unlock(std::string_view name);

} // namespace kov::platform
