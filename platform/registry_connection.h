// This process's SQLite connection to one registry database: opened on first
// use (write-ahead log, busy time-out), with its prepared statements and the
// nesting of transactions. One per database file per process; a child after
// fork gets a fresh one and leaves the inherited one alone. Used with mutex()
// held; connections live as long as the process, or until a clean stop
// closes them.
#pragma once

#include "platform/registry_files.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kov::platform {

class RegistryConnection;

// A prepared statement in use: bind, step, read columns. Resets on destruction
// so the connection can hand it out again.
class RegistryStatement {
public:
    RegistryStatement(RegistryConnection&, sqlite3_stmt*);
    RegistryStatement(RegistryStatement&&) noexcept;
    RegistryStatement& operator=(RegistryStatement&&) = delete;
    ~RegistryStatement();

    RegistryStatement& bind(int index, int64_t);
    RegistryStatement& bind(int index, std::string_view bytes); // as a blob
    RegistryStatement& bind(int index, std::span<const uint8_t> bytes);

    // True with a row to read, false when done.
    Result<bool> step();
    // Steps a statement that returns no rows.
    Status run();

    int64_t integer(int column) const;
    std::span<const uint8_t> bytes(int column) const; // valid until the next step
    std::string text(int column) const;

private:
    RegistryConnection* m_connection;
    sqlite3_stmt* m_statement;
    int m_bind_result { 0 };
};

class RegistryConnection {
public:
    RegistryConnection(std::string path, HiveOwner);
    RegistryConnection(const RegistryConnection&) = delete;
    RegistryConnection& operator=(const RegistryConnection&) = delete;

    // This process's connection to the database at `path`.
    static std::shared_ptr<RegistryConnection> of_file(const std::string& path, HiveOwner);

    std::recursive_mutex& mutex() { return m_mutex; }
    const std::string& path() const { return m_path; }

    // Opens the database when not open yet, creating it when missing. A failed
    // open is tried again by the next call, except for damage that could not
    // be repaired, which stays this connection's answer.
    Status open();

    // Folds the write-ahead log into the database (leaving it empty) and
    // closes; the next use opens again. Nothing while a transaction is open.
    void close();
    // close() for every connection of this process: a clean stop.
    static void close_all();

    // Begins a transaction, or a nested one inside the transaction this
    // connection has open (a savepoint for writes).
    Status begin(bool write);
    Status commit();
    void rollback();

    // A cached prepared statement; `sql` must be a string literal (the cache key).
    Result<RegistryStatement> statement(const char* sql);
    Status execute(const char* sql);
    int64_t last_insert_id() const;
    int changes() const;

    Error error(const std::string& what) const; // from SQLite's last failure
    Error error(const std::string& what, int result) const;

private:
    Status open_database();
    Status open_with_share();
    // A forked child must not touch its parent's connection: it holds none of
    // the parent's file locks.
    Status check_process() const;

    std::recursive_mutex m_mutex;
    pid_t m_pid;
    std::string m_path;
    HiveOwner m_owner;
    sqlite3* m_db { nullptr };
    UniqueFd m_hive_share; // the machine hive's share lock while open
    std::optional<Error> m_damage;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;
    std::vector<bool> m_open_transactions; // per nesting level: whether it writes
};

} // namespace kov::platform
