// The registry: a tree of keys holding typed values, in three hives. The
// machine's hive lives in state/registry.db (owner-only); the classes hive is
// its "Software\Classes" key; each user's hive lives in state/users/UID.db.
// Every call is one atomic transaction, durable across processes; a batch of
// calls can share one. Thread-safe: one connection per database per process,
// held by one thread at a time (a transaction holds it until it ends).
#pragma once

#include "platform/clock.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

enum class Hive {
    LocalMachine, // the machine's settings; a process that may not write them reads nothing
    ClassesRoot,  // LocalMachine "Software\Classes"
    CurrentUser,  // the hive of the process's effective user
};

// Value types keep their Windows numbers: stored values and their readers rely
// on them. Any other 32-bit number is stored as given.
inline constexpr uint32_t kRegString = 1;       // text, with or without its NUL
inline constexpr uint32_t kRegExpandString = 2; // text with %VARIABLES%
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4; // 4 bytes, little-endian

// Whether a stored string keeps its terminating NUL (its stored length differs).
enum class Terminator { Included, Omitted };

struct RegistryValue {
    std::string name; // "" is the key's default value
    uint32_t type { 0 };
    std::vector<uint8_t> data;
};

struct RegistrySubkey {
    std::string name; // as it was created (case kept)
    SystemTime last_write;
};

struct RegistryKeyInfo {
    SystemTime last_write;
    size_t subkey_count { 0 };
    size_t value_count { 0 };
};

struct RegistryValueInfo {
    uint32_t type { 0 };
    size_t size { 0 }; // bytes stored (and copied)
};

class RegistryConnection;

// The operations of one hive inside one transaction. Key paths use
// backslashes ("Software\KOVRA\COMM"); empty parts are ignored and "" is the
// hive's root. Key and value names compare without ASCII case and keep the
// case they were created with. Writes create missing keys, intermediate ones
// included, except delete_*.
class RegistryBatch {
public:
    RegistryBatch(const RegistryBatch&) = delete;
    RegistryBatch& operator=(const RegistryBatch&) = delete;

    // NotFound when the key does not exist.
    Result<RegistryKeyInfo> query_key(std::string_view path);
    // Copies the value into `buffer`. When it does not fit: MoreData with
    // Error::needed = the stored size, and the buffer is left untouched.
    Result<RegistryValueInfo> query_value(std::string_view path, std::string_view name, std::span<uint8_t> buffer);
    Result<RegistryValue> get_value(std::string_view path, std::string_view name);
    // A string value (kRegString or kRegExpandString) without one trailing NUL.
    Result<std::string> get_string(std::string_view path, std::string_view name);
    Result<uint32_t> get_dword(std::string_view path, std::string_view name);

    // Sub-keys in ascending order of their upper-cased names; values in the
    // order they were created. NotFound past the end.
    Result<RegistrySubkey> enum_subkey(std::string_view path, size_t index);
    Result<RegistryValue> enum_value(std::string_view path, size_t index);
    Result<std::vector<RegistrySubkey>> subkeys(std::string_view path);
    Result<std::vector<RegistryValue>> values(std::string_view path);

    Status create_key(std::string_view path);
    Status set_value(std::string_view path, std::string_view name, uint32_t type, std::span<const uint8_t> data);
    Status set_string(std::string_view path, std::string_view name, std::string_view text, Terminator,
        uint32_t type = kRegString);
    Status set_dword(std::string_view path, std::string_view name, uint32_t value);
    // NotFound when the key or the value is missing.
    Status delete_value(std::string_view path, std::string_view name);
    // Deletes a key with its values; NotEmpty when it has sub-keys.
    Status delete_key(std::string_view path);

private:
    friend class Registry;
    RegistryBatch(RegistryConnection&, Hive);

    RegistryConnection& m_connection;
    Hive m_hive;
};

// The process's registry. Each call runs in a transaction of its own, or
// joins the transaction this thread has open on the same database.
class Registry {
public:
    Result<RegistryKeyInfo> query_key(Hive, std::string_view path);
    Status open_key(Hive, std::string_view path); // whether the key exists and may be used
    Result<RegistryValueInfo> query_value(Hive, std::string_view path, std::string_view name, std::span<uint8_t> buffer);
    Result<RegistryValue> get_value(Hive, std::string_view path, std::string_view name);
    Result<std::string> get_string(Hive, std::string_view path, std::string_view name);
    Result<uint32_t> get_dword(Hive, std::string_view path, std::string_view name);

    Result<RegistrySubkey> enum_subkey(Hive, std::string_view path, size_t index);
    Result<RegistryValue> enum_value(Hive, std::string_view path, size_t index);
    Result<std::vector<RegistrySubkey>> subkeys(Hive, std::string_view path);
    Result<std::vector<RegistryValue>> values(Hive, std::string_view path);

    Status create_key(Hive, std::string_view path);
    Status set_value(Hive, std::string_view path, std::string_view name, uint32_t type, std::span<const uint8_t> data);
    Status set_string(Hive, std::string_view path, std::string_view name, std::string_view text, Terminator,
        uint32_t type = kRegString);
    Status set_dword(Hive, std::string_view path, std::string_view name, uint32_t value);
    Status delete_value(Hive, std::string_view path, std::string_view name);
    Status delete_key(Hive, std::string_view path);

    // Runs `body` in one write transaction on the hive's database: everything
    // it wrote is committed when it returns success, nothing when it fails (its
    // error is returned). Other processes see all of it or none. A transaction
    // opened inside another one on the same database nests (a savepoint). The
    // batch is valid inside `body` only; other threads wait until it returns,
    // and a process forked inside it cannot go on with it.
    Status transaction(Hive, const std::function<Status(RegistryBatch&)>& body);

    // Checks the hive's database file for damage (for diagnostics and tests).
    Status check_integrity(Hive);

private:
    enum class Access { Read, Write };
    Status run(Hive, Access, const std::function<Status(RegistryBatch&)>& body);
    template<typename T, typename Body>
    Result<T> read(Hive, Body&&);
};

Registry& registry();

// Opens the machine's hive now, as a program does before it relies on its
// settings: an error (already reported) when its database is damaged beyond
// repair, so that the program can end instead of running on defaults.
// Success for a process that may not read the machine's hive at all.
Status open_machine_registry();

// A clean stop of this process's registry use: the write-ahead logs are
// folded into the databases and the connections closed (a later call opens
// them again). Call it where a program ends normally.
void close_registry();

// Where a hive's database lives on this machine, for tools and tests.
std::string registry_database_path(Hive);

} // namespace kov::platform
