/*
 * Keeps the registry's keys and values in SQLite files and runs SQL on them. A caller gets a
 * shared connection from of_file(), holds its mutex, calls open(), and then brackets statements
 * with begin() and commit() or rollback(). Opening a machine hive first takes a share lock through
 * the guard; then the file is prepared, a handle opened and the schema ensured, and only then is
 * m_db set. SQLite failures are turned into an Error by sqlite_error(). Each connection remembers
 * the pid that made it, and transactions, statements and closing check it before touching the
 * handle.
 */
#include "platform/registry_connection.h"

#include "platform/clock.h"
#include "platform/registry_guard.h"

#include <cerrno>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

namespace kov::platform {

namespace {

constexpr int kFormatVersion = 1;
// Writers queue behind each other; a generous bound so a stuck peer shows up
// as an error instead of a hang.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kCheckpointBusyMs = 2000;

// Runs again without harm on a half-made database, thanks to IF NOT EXISTS. The UNIQUE pairs allow
// one entry per folded name under a parent or key, while `name` keeps its own spelling. The index
// serves reading one key's values by ascending id.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS keys (
    id INTEGER PRIMARY KEY,
    parent INTEGER NOT NULL,
    name BLOB NOT NULL,
    folded BLOB NOT NULL,
    last_write INTEGER NOT NULL,
    UNIQUE (parent, folded)
);
CREATE TABLE IF NOT EXISTS key_values (
    id INTEGER PRIMARY KEY,
    key INTEGER NOT NULL,
    name BLOB NOT NULL,
    folded BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE (key, folded)
);
CREATE INDEX IF NOT EXISTS key_values_in_order ON key_values (key, id);
)";

// The root key of every hive, and the machine's "Software\Classes", which is
// the classes hive's root and so always exists.
constexpr const char* kAddRootKeys = R"(
INSERT OR IGNORE INTO keys (id, parent, name, folded, last_write) VALUES (1, 0, X'', X'', ?1);
)";
// The ids are fixed and chain through `parent`: 1 is the root, 2 lies below 1, 3 below 2. ?1
// appears twice, so a single bind stamps both rows, and OR IGNORE leaves rows that exist
// untouched.
constexpr const char* kAddClassesKeys = R"(
INSERT OR IGNORE INTO keys (id, parent, name, folded, last_write) VALUES
    (2, 1, CAST('Software' AS BLOB), CAST('SOFTWARE' AS BLOB), ?1),
    (3, 2, CAST('Classes' AS BLOB), CAST('CLASSES' AS BLOB), ?1);
)";

// Reads the message from the handle, so it must run before the handle is closed. Without a handle
// the text comes from the result code alone.
Error sqlite_error(sqlite3* db, int result, const std::string& what)
{
    ErrorCode code = ErrorCode::Io;
    int system_error = db ? sqlite3_system_errno(db) : 0;
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    switch (result & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        code = ErrorCode::Busy;
        break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        code = ErrorCode::AccessDenied;
        break;
    case SQLITE_CANTOPEN:
        // SQLite gives the same code for a missing file and a forbidden one; only the system's
        // errno tells them apart.
        if (system_error == EACCES || system_error == EPERM)
            code = ErrorCode::AccessDenied;
        break;
    default:
        break;
    }
    std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
    return Error { code, what + ": " + detail, 0, system_error };
}

Status execute_on(sqlite3* db, const char* sql, const std::string& what)
{
    int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK)
        return sqlite_error(db, result, what);
    return {};
}

Status execute_with_time(sqlite3* db, const char* sql, int64_t time)
{
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, time);
        result = sqlite3_step(statement);
    }
    // Also reached when preparing failed: the statement is then null, and finalizing null does
    // nothing.
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE && result != SQLITE_OK)
        return sqlite_error(db, result, "cannot create the registry's root keys");
    return {};
}

Result<int64_t> single_integer(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    int64_t value = 0;
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        if (result == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    // A query that yields no row ends in SQLITE_DONE and is reported as an error, so it cannot
    // pass for a stored 0.
    if (result != SQLITE_ROW)
        return sqlite_error(db, result, std::string("cannot read ") + sql);
    return value;
}

// Creates the tables of an empty database (or finishes one whose maker died
// half-way); nothing when they are there.
Status ensure_schema(sqlite3* db, HiveOwner owner)
{
    auto version = single_integer(db, "PRAGMA user_version");
    if (!version)
        return version.error();
    // The usual case ends here without taking the write lock. A new database reports version 0 and
    // goes on to the creation below.
    if (*version == kFormatVersion)
        return {};
    if (*version > kFormatVersion)
        return make_error(ErrorCode::Io, "the registry database has a newer format (" + std::to_string(*version) + ")");

    // IMMEDIATE takes the write lock at once. Two processes may both have read version 0; the
    // second waits here, then repeats statements that change nothing that is already there.
    auto status = execute_on(db, "BEGIN IMMEDIATE", "cannot create the registry's tables");
    if (!status)
        return status;
    int64_t now = current_clock().now().time_since_epoch().count();
    status = execute_on(db, kSchema, "cannot create the registry's tables");
    if (status)
        status = execute_with_time(db, kAddRootKeys, now);
    if (status && owner == HiveOwner::Machine)
        status = execute_with_time(db, kAddClassesKeys, now);
    // Part of the same transaction, so version 1 becomes visible only together with the finished
    // tables and root keys.
    if (status)
        status = execute_on(db, "PRAGMA user_version = 1", "cannot mark the registry's format");
    if (status)
        status = execute_on(db, "COMMIT", "cannot create the registry's tables");
    // Autocommit is off while a transaction is open, for example after a COMMIT that failed as
    // busy. If BEGIN's transaction is already gone, there is nothing to roll back.
    if (!status && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
}

// Opens an existing database file read-write in write-ahead-log mode.
Result<sqlite3*> open_handle(const std::string& path)
{
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error; making one is left to
    // prepare_database_file(). NOMUTEX leaves serializing to the connection's mutex.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (result != SQLITE_OK) {
        auto error = sqlite_error(db, result, "cannot open " + path);
        // A failed open usually still yields a handle, which has to be closed, but only after the
        // error has taken its message.
        sqlite3_close(db);
        return error;
    }
    // SQLite falls back to reading when it may not write; we may not read then.
    if (sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close(db);
        return make_error(ErrorCode::AccessDenied, "may not write " + path);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    // A process that dies mid-write leaves the last commit whole; NORMAL
    // syncs at checkpoints only, which keeps every commit across a crash of
    // the process (not of the machine).
    auto mode = [&]() -> Status {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &statement, nullptr);
        std::string journal;
        if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW)
            journal = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        if (rc != SQLITE_ROW)
            return sqlite_error(db, rc, "cannot use a write-ahead log for " + path);
        if (journal != "wal")
            return make_error(ErrorCode::Io, "no write-ahead log for " + path + " (" + journal + ")");
        return execute_on(db, "PRAGMA synchronous = NORMAL", "cannot set the sync mode of " + path);
    }();
    if (!mode) {
        sqlite3_close(db);
        return mode.error();
    }
    return db;
}

// Runs on the temporary file before it is published. Only the main file is linked into place and
// its -wal and -shm are deleted, so everything must be in the main file when this returns.
Status initialize_database(const std::string& path, HiveOwner owner)
{
    auto db = open_handle(path);
    if (!db)
        return db.error();
    auto status = ensure_schema(*db, owner);
    // The only connection: closing folds the log into the file, which is then complete.
    int result = sqlite3_close(*db);
    if (status && result != SQLITE_OK)
        status = make_error(ErrorCode::Io, "cannot finish " + path);
    return status;
}

struct ProcessConnections {
    // Zero matches no calling process, so the first of_file() call fills in the real pid.
    pid_t pid { 0 };
    std::unordered_map<std::string, std::shared_ptr<RegistryConnection>> by_path;
    // Connections inherited across fork belong to the parent: never used or
    // closed here, since closing could remove log files the parent still uses.
    std::vector<std::shared_ptr<RegistryConnection>> inherited;
};

std::mutex g_connections_lock;
// Never freed: connections stay open until the process ends, and the system
// releases their locks then.
ProcessConnections* g_connections = nullptr;

// A fork while another thread holds the table lock would leave it locked in the child.
void lock_table_for_fork() { g_connections_lock.lock(); }
// Runs after the fork in both the parent and the child, since each has its own copy of the locked
// mutex.
void unlock_table_after_fork() { g_connections_lock.unlock(); }
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(lock_table_for_fork, unlock_table_after_fork,
    unlock_table_after_fork);

} // namespace

// Borrows the statement from the connection's cache: the destructor resets it but never finalizes
// it, so this object must be gone before the connection closes.
RegistryStatement::RegistryStatement(RegistryConnection& connection, sqlite3_stmt* statement)
    : m_connection(&connection)
    , m_statement(statement)
{
}

RegistryStatement::RegistryStatement(RegistryStatement&& other) noexcept
    : m_connection(other.m_connection)
    , m_statement(other.m_statement)
    , m_bind_result(other.m_bind_result)
{
    // Keeps the moved-from object's destructor from resetting a statement that the new object is
    // using.
    other.m_statement = nullptr;
}

RegistryStatement::~RegistryStatement()
{
    if (m_statement) {
        // A statement left in the middle of its rows would keep its read open, and old bindings
        // would leak into the next use of the same cached statement.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
}

RegistryStatement& RegistryStatement::bind(int index, int64_t value)
{
    int result = sqlite3_bind_int64(m_statement, index, value);
    // The failure is kept for step() to report, which lets binds be chained. A later bind that
    // succeeds does not clear it.
    if (result != SQLITE_OK)
        m_bind_result = result;
    return *this;
}

RegistryStatement& RegistryStatement::bind(int index, std::string_view bytes)
{
    // A zero-length blob, never NULL, even for an empty name. Copied: callers
    // bind temporaries.
    int result = sqlite3_bind_blob64(m_statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (result != SQLITE_OK)
        m_bind_result = result;
    return *this;
}

RegistryStatement& RegistryStatement::bind(int index, std::span<const uint8_t> bytes)
{
    // An empty span may have a null pointer; the overload called here replaces it, so it is stored
    // as an empty blob too.
    return bind(index, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<bool> RegistryStatement::step()
{
    if (m_bind_result != SQLITE_OK)
        return m_connection->error("cannot use a registry statement", m_bind_result);
    int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    return m_connection->error("registry statement failed", result);
}

// Steps once and ignores a row if one comes.
Status RegistryStatement::run()
{
    auto row = step();
    if (!row)
        return row.error();
    return {};
}

int64_t RegistryStatement::integer(int column) const { return sqlite3_column_int64(m_statement, column); }

std::span<const uint8_t> RegistryStatement::bytes(int column) const
{
    // The blob is fetched before its size, because fetching may convert the value and so change
    // its length.
    auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
    int size = sqlite3_column_bytes(m_statement, column);
    // NULL and a zero-length blob both come back as an empty span, so callers cannot tell them
    // apart.
    if (!data || size <= 0)
        return {};
    return { data, size_t(size) };
}

std::string RegistryStatement::text(int column) const
{
    auto data = bytes(column);
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

RegistryConnection::RegistryConnection(std::string path, HiveOwner owner)
    : m_pid(::getpid())
    , m_path(std::move(path))
    , m_owner(owner)
{
}

Status RegistryConnection::check_process() const
{
    if (m_pid != ::getpid())
        return make_error(ErrorCode::InvalidArgument, "a registry transaction cannot go on in a forked process");
    return {};
}

// The path's exact text is the key, so two spellings of one file give two connections. `owner`
// counts only when the entry is first made.
std::shared_ptr<RegistryConnection> RegistryConnection::of_file(const std::string& path, HiveOwner owner)
{
    std::lock_guard guard(g_connections_lock);
    if (!g_connections)
        g_connections = new ProcessConnections;
    pid_t pid = ::getpid();
    // After a fork from pid 100 to 101 the table still says 100. The child moves those entries to
    // `inherited`, which keeps them alive but out of reach, and starts with an empty table.
    if (g_connections->pid != pid) {
        for (auto& [_, connection] : g_connections->by_path)
            g_connections->inherited.push_back(std::move(connection));
        g_connections->by_path.clear();
        g_connections->pid = pid;
    }
    auto& slot = g_connections->by_path[path];
    if (!slot)
        slot = std::make_shared<RegistryConnection>(path, owner);
    return slot;
}

Status RegistryConnection::open()
{
    if (auto status = check_process(); !status)
        return status;
    if (m_db)
        return {};
    return open_database();
}

Status RegistryConnection::open_database()
{
    if (m_damage)
        return *m_damage;
    auto owner = m_owner;
    if (owner == HiveOwner::Machine) {
        auto share = enter_machine_hive(m_path);
        if (!share) {
            // Busy only means another process is still checking the database, so a later open()
            // may succeed. Any other error is kept and returned from then on without another look.
            if (share.error().code != ErrorCode::Busy)
                m_damage = share.error();
            return share.error();
        }
        m_hive_share = std::move(*share);
    }
    auto status = open_with_share();
    // Gives the lock back on failure, so that this process does not keep others from the exclusive
    // lock while it has no database open.
    if (!status)
        m_hive_share.reset();
    return status;
}

Status RegistryConnection::open_with_share()
{
    auto owner = m_owner;
    // Must come before SQLite opens the path: it makes a missing file and checks the type, access
    // and, for a user's hive, the owner of an existing one.
    auto prepared = prepare_database_file(m_path, owner,
        [owner](const std::string& fresh) { return initialize_database(fresh, owner); });
    if (!prepared)
        return prepared;
    auto db = open_handle(m_path);
    if (!db)
        return db.error();
    // A newly published file already has its version and passes straight through; an existing file
    // that is empty or half-made is completed here.
    auto schema = ensure_schema(*db, owner);
    if (!schema) {
        sqlite3_close(*db);
        return schema;
    }
    // Set only after every step has succeeded, since open() takes a non-null handle to mean ready
    // for use.
    m_db = *db;
    return {};
}

Status RegistryConnection::begin(bool write)
{
    // Only the outermost level starts a real transaction. For a write, IMMEDIATE makes a busy peer
    // show up here and not at a later statement.
    if (m_open_transactions.empty()) {
        auto status = execute(write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (!status)
            return status;
    } else if (write) {
        // The front entry is the outermost level. If that is a read, the write lock was never
        // taken, so a nested write is refused.
        if (!m_open_transactions.front())
            return make_error(ErrorCode::InvalidArgument, "a registry write inside a read");
        // Every level can use the same name, because SQLite matches the most recent savepoint. A
        // nested read sends nothing: begin(true), begin(false), begin(true) leaves [true, false,
        // true] with one BEGIN IMMEDIATE and one savepoint.
        auto status = execute("SAVEPOINT nested");
        if (!status)
            return status;
    }
    // Recorded only on success, so a begin() that failed must not be paired with commit() or
    // rollback().
    m_open_transactions.push_back(write);
    return {};
}

Status RegistryConnection::commit()
{
    // Needs a matching begin(), as back() on an empty vector is undefined. The level is removed
    // before the SQL runs, so the caller must not call rollback() for it after a failed commit.
    bool write = m_open_transactions.back();
    m_open_transactions.pop_back();
    if (m_open_transactions.empty()) {
        auto status = execute("COMMIT");
        // A failed COMMIT can leave the transaction open. With no level left to end it, the next
        // BEGIN would fail, so it is rolled back here.
        if (!status && check_process() && !sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    }
    // Merges the savepoint into the enclosing transaction; the changes are still lost if the
    // outermost level rolls back.
    if (write)
        return execute("RELEASE nested");
    return {};
}

void RegistryConnection::rollback()
{
    bool write = m_open_transactions.back();
    m_open_transactions.pop_back();
    // After some failures SQLite has already rolled the whole transaction back.
    if (!check_process() || sqlite3_get_autocommit(m_db))
        return;
    if (m_open_transactions.empty()) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else if (write) {
        // ROLLBACK TO undoes the changes but leaves the savepoint in place. Without the RELEASE,
        // an outer level's "nested" would match this leftover.
        sqlite3_exec(m_db, "ROLLBACK TO nested", nullptr, nullptr, nullptr);
        sqlite3_exec(m_db, "RELEASE nested", nullptr, nullptr, nullptr);
    }
}

// Needs an open database. Equal pointers give the same sqlite3_stmt, so an earlier
// RegistryStatement for this `sql` must be gone before it is asked for again.
Result<RegistryStatement> RegistryConnection::statement(const char* sql)
{
    if (auto status = check_process(); !status)
        return status.error();
    auto& cached = m_statements[sql];
    if (!cached) {
        int result = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr);
        if (result != SQLITE_OK) {
            auto error = this->error("cannot prepare a registry statement", result);
            sqlite3_finalize(cached);
            // The null entry stays in the map, and the next call tries to prepare it again.
            cached = nullptr;
            return error;
        }
    }
    return RegistryStatement(*this, cached);
}

Status RegistryConnection::execute(const char* sql)
{
    if (auto status = check_process(); !status)
        return status;
    return execute_on(m_db, sql, std::string("registry: ") + sql);
}

void RegistryConnection::close()
{
    if (!check_process() || !m_db || !m_open_transactions.empty())
        return;
    // A short wait: a clean stop must not hang on a peer's long read.
    sqlite3_busy_timeout(m_db, kCheckpointBusyMs);
    // The result is ignored: if a reader outlasts the wait, closing goes on and the log may keep
    // its content.
    sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // sqlite3_close() refuses with SQLITE_BUSY while prepared statements remain, so these go
    // first.
    for (auto& [sql, statement] : m_statements)
        sqlite3_finalize(statement);
    m_statements.clear();
    sqlite3_close(m_db);
    m_db = nullptr;
    // Released last, because whoever gets the exclusive lock relies on nobody else having the
    // database open.
    m_hive_share.reset();
}

void RegistryConnection::close_all()
{
    // Copied so that the table lock is not held while waiting for a connection's mutex or a
    // checkpoint, which would block of_file() in other threads.
    std::vector<std::shared_ptr<RegistryConnection>> connections;
    {
        std::lock_guard guard(g_connections_lock);
        // In a forked child that has not called of_file() yet, the table still lists the parent's
        // connections, and these are left alone.
        if (!g_connections || g_connections->pid != ::getpid())
            return;
        for (auto& [_, connection] : g_connections->by_path)
            connections.push_back(connection);
    }
    for (auto& connection : connections) {
        std::lock_guard guard(connection->mutex());
        connection->close();
    }
}

int64_t RegistryConnection::last_insert_id() const { return sqlite3_last_insert_rowid(m_db); }

// Counts the rows of the latest finished INSERT, UPDATE or DELETE on this connection, so read it
// before running another one.
int RegistryConnection::changes() const { return sqlite3_changes(m_db); }

Error RegistryConnection::error(const std::string& what) const
{
    return sqlite_error(m_db, sqlite3_errcode(m_db), what + " (" + m_path + ")");
}

// `result` decides the error code, while the message text still comes from the handle's latest
// failure.
Error RegistryConnection::error(const std::string& what, int result) const
{
    return sqlite_error(m_db, result, what + " (" + m_path + ")");
}

} // namespace kov::platform
