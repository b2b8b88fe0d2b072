/*
 * Maps hive paths onto rows of an SQLite database and does the reading and writing behind the
 * registry calls. A path is split into names, which are followed from the root row down through
 * parent ids; the id found at the end then selects the values or sub-keys. RegistryBatch does this
 * work on a connection whose transaction is already open. Registry supplies that transaction: it
 * locks the connection, opens it, begins, runs a body with a batch, then commits or rolls back.
 * Reads carry their result out of the body through a template, while writes return just a status.
 */
#include "platform/registry.h"

#include "platform/autostart.h"
#include "platform/machine.h"
#include "platform/registry_connection.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace kov::platform {

namespace {

// Windows' limits on names; longer ones are refused as it refuses them.
constexpr size_t kMaxKeyNameLength = 255;
// Both limits count bytes, since they are compared with string_view sizes. The key limit applies
// to one name between backslashes, not to the whole path.
constexpr size_t kMaxValueNameLength = 16383;
// Id of the row at the top of the key tree. Walks start from it without looking it up, so an empty
// path resolves to it with no query.
constexpr int64_t kRootKey = 1;

// A child is identified by its parent's id and its folded name, so the same name may appear under
// different parents.
constexpr const char* kFindChild = "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2";
constexpr const char* kAddKey = "INSERT INTO keys (parent, name, folded, last_write) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kTouchKey = "UPDATE keys SET last_write = ?2 WHERE id = ?1";
// Yields one row when the key exists and none otherwise; the two counts come from sub-queries, so
// a key without children or values still gives its row with zeros.
constexpr const char* kKeyInfo = "SELECT last_write, (SELECT count(*) FROM keys WHERE parent = ?1),"
                                 " (SELECT count(*) FROM key_values WHERE key = ?1) FROM keys WHERE id = ?1";
constexpr const char* kGetValue = "SELECT name, type, data FROM key_values WHERE key = ?1 AND folded = ?2";
// Overwriting an existing value changes its type and data but leaves its id and name alone. It
// therefore keeps its place in the listing, which is ordered by id, and the case it was first
// written with. The conflict clause relies on (key, folded) being unique.
constexpr const char* kSetValue = "INSERT INTO key_values (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                                  " ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char* kDeleteValue = "DELETE FROM key_values WHERE key = ?1 AND folded = ?2";
// In both listings ?2 is the offset and ?3 the limit, although the limit comes first in the text.
// A limit of -1 means no limit in SQLite.
constexpr const char* kSubkeys = "SELECT name, last_write FROM keys WHERE parent = ?1 ORDER BY folded LIMIT ?3 OFFSET ?2";
constexpr const char* kValues = "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY id LIMIT ?3 OFFSET ?2";
constexpr const char* kHasSubkeys = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
constexpr const char* kDeleteKeyValues = "DELETE FROM key_values WHERE key = ?1";
constexpr const char* kDeleteKey = "DELETE FROM keys WHERE id = ?1";

// Names compare as Windows compares them here: ASCII letters without case,
// every other byte as it is.
std::string fold(std::string_view name)
{
    // The result is stored in the folded columns as well as used for lookups: "Run" and "RUN" both
    // become "RUN". Changing this rule would leave rows already stored under the old form out of
    // reach.
    std::string folded(name);
    for (auto& c : folded) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return folded;
}

const char* hive_name(Hive hive)
{
    switch (hive) {
    case Hive::LocalMachine: return "HKLM";
    case Hive::ClassesRoot: return "HKCR";
    case Hive::CurrentUser: return "HKCU";
    }
    // Reached just for a number outside the enumeration, so that a message can still be built.
    return "?";
}

// Builds the text for error messages, for example HKLM\Software. The classes hive shows as HKCR
// without the two names that key_names() puts in front, so this is not a path to look up with.
std::string display(Hive hive, std::string_view path)
{
    return std::string(hive_name(hive)) + "\\" + std::string(path);
}

std::string display(Hive hive, std::string_view path, std::string_view name)
{
    return display(hive, path) + " value \"" + std::string(name) + "\"";
}

// The key names of a path below the hive's database root.
Result<std::vector<std::string_view>> key_names(Hive hive, std::string_view path)
{
    // The returned views point into the caller's path, apart from the two literals, so the path
    // must outlive them.
    std::vector<std::string_view> names;
    // The classes hive shares the machine's database, so its paths start two levels further down:
    // "txtfile" is looked up as Software, Classes, txtfile.
    if (hive == Hive::ClassesRoot)
        names = { "Software", "Classes" };
    size_t start = 0;
    // The test includes start == size so that an empty path ends normally. With "A\B" (size 3),
    // the first round takes "A" and sets start to 2, the second finds no backslash, takes "B" and
    // sets start to 4, which ends the loop.
    while (start <= path.size()) {
        auto end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto name = path.substr(start, end - start);
        // Leading, trailing and doubled backslashes give empty parts, which are dropped: "\A\\B\"
        // names the same key as "A\B".
        if (!name.empty()) {
            if (name.size() > kMaxKeyNameLength || name.find('\0') != std::string_view::npos)
                return make_error(ErrorCode::InvalidArgument, "bad registry key name in " + display(hive, path));
            names.push_back(name);
        }
        start = end + 1;
    }
    return names;
}

// An empty name passes, as it stands for the key's default value, and a backslash is allowed here
// because value names are not split. A length of exactly 16383 is still accepted.
Status check_value_name(Hive hive, std::string_view path, std::string_view name)
{
    if (name.size() > kMaxValueNameLength || name.find('\0') != std::string_view::npos)
        return make_error(ErrorCode::InvalidArgument, "bad registry value name at " + display(hive, path));
    return {};
}

Error not_found(std::string what) { return make_error(ErrorCode::NotFound, std::move(what)); }

// An index as a row offset; a larger one than any table holds is past the end.
Result<int64_t> row_offset(size_t index, Hive hive, std::string_view path)
{
    // SQLite treats a negative offset as zero, so an index that wrapped round in the conversion
    // would return the first entry instead of NotFound.
    if (index > size_t(INT64_MAX))
        return not_found("no entry " + std::to_string(index) + " of " + display(hive, path));
    return int64_t(index);
}

// Stamps are stored as the bare tick count of the clock's time type, and from_stamp() turns them
// back with SystemTime's own duration. A change of that tick unit would alter the meaning of
// stamps already in the databases.
int64_t now_stamp() { return current_clock().now().time_since_epoch().count(); }

SystemTime from_stamp(int64_t stamp) { return SystemTime(SystemTime::duration(stamp)); }

// A key's row id with that of its parent, kept from the walk so that delete_key() can update the
// parent without a second lookup. The defaults describe the root, which has 0 for its parent.
struct KeyRef {
    int64_t id { kRootKey };
    int64_t parent { 0 };
};

// A missing child is an empty optional, not an error, so that create_key() can add it while
// find_key() reports NotFound. Errors are left for failures of the database.
Result<std::optional<int64_t>> find_child(RegistryConnection& db, int64_t parent, std::string_view name)
{
    auto statement = KOV_TRY(db.statement(kFindChild));
    statement.bind(1, parent).bind(2, fold(name));
    if (!KOV_TRY(statement.step()))
        return std::optional<int64_t> {};
    return std::optional<int64_t>(statement.integer(0));
}

// The key at a path, NotFound when it or a key on the way is missing.
Result<KeyRef> find_key(RegistryConnection& db, Hive hive, std::string_view path)
{
    auto names = KOV_TRY(key_names(hive, path));
    KeyRef key;
    for (auto name : names) {
        auto child = KOV_TRY(find_child(db, key.id, name));
        if (!child)
            return not_found("no registry key " + display(hive, path));
        // The braces are evaluated before the assignment, so key.id here is still the old key,
        // which becomes the parent of the child just found.
        key = { *child, key.id };
    }
    return key;
}

Status touch(RegistryConnection& db, int64_t key, int64_t stamp)
{
    auto statement = KOV_TRY(db.statement(kTouchKey));
    return statement.bind(1, key).bind(2, stamp).run();
}

// The key at a path, created with every missing key on the way.
Result<KeyRef> create_key(RegistryConnection& db, Hive hive, std::string_view path)
{
    auto names = KOV_TRY(key_names(hive, path));
    KeyRef key;
    for (auto name : names) {
        auto child = KOV_TRY(find_child(db, key.id, name));
        if (!child) {
            // One stamp serves both the new key and its parent, so the two times agree. With
            // "Software" present, creating "Software\A\B" adds A and stamps Software, then adds B
            // and stamps A; keys that already existed on the way are otherwise untouched.
            int64_t stamp = now_stamp();
            auto statement = KOV_TRY(db.statement(kAddKey));
            KOV_TRY(statement.bind(1, key.id).bind(2, name).bind(3, fold(name)).bind(4, stamp).run());
            // Has to be read before another insert on this connection, as it reports the latest
            // one. The touch that follows is an update and would not change it.
            child = db.last_insert_id();
            KOV_TRY(touch(db, key.id, stamp));
        }
        key = { *child, key.id };
    }
    return key;
}

// Expects the columns in the order name, type, data, which kGetValue and kValues share. The bytes
// are copied into the result, so it stays valid after the statement moves on or ends.
RegistryValue value_from_row(const RegistryStatement& row)
{
    auto data = row.bytes(2);
    // The database is outside input: any stored number becomes a 32-bit type.
    return RegistryValue { row.text(0), static_cast<uint32_t>(row.integer(1)), { data.begin(), data.end() } };
}

} // namespace

// Keeps a reference to the connection, which must outlive the batch. Registry::run() builds it
// after the transaction has begun and destroys it on leaving.
RegistryBatch::RegistryBatch(RegistryConnection& connection, Hive hive)
    : m_connection(connection)
    , m_hive(hive)
{
}

Result<RegistryKeyInfo> RegistryBatch::query_key(std::string_view path)
{
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kKeyInfo));
    statement.bind(1, key.id);
    // For an empty path find_key() succeeds without a query, so this step is what shows whether
    // the root row exists.
    if (!KOV_TRY(statement.step()))
        return not_found("no registry key " + display(m_hive, path));
    return RegistryKeyInfo { from_stamp(statement.integer(0)), size_t(statement.integer(1)), size_t(statement.integer(2)) };
}

Result<RegistryValueInfo> RegistryBatch::query_value(std::string_view path, std::string_view name,
    std::span<uint8_t> buffer)
{
    KOV_TRY(check_value_name(m_hive, path, name));
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kGetValue));
    statement.bind(1, key.id).bind(2, fold(name));
    if (!KOV_TRY(statement.step()))
        return not_found("no registry " + display(m_hive, path, name));
    auto data = statement.bytes(2);
    // A value that exactly fills the buffer fits. A 4-byte value with a 2-byte buffer gives
    // MoreData with needed = 4, and the test comes before the copy so that no part of it is
    // written.
    if (data.size() > buffer.size()) {
        auto error = make_error(ErrorCode::MoreData, display(m_hive, path, name) + " needs a larger buffer");
        error.needed = data.size();
        return error;
    }
    // An empty value may come with null pointers on either side, which memcpy does not accept even
    // for zero bytes.
    if (!data.empty())
        std::memcpy(buffer.data(), data.data(), data.size());
    return RegistryValueInfo { static_cast<uint32_t>(statement.integer(1)), data.size() };
}

Result<RegistryValue> RegistryBatch::get_value(std::string_view path, std::string_view name)
{
    KOV_TRY(check_value_name(m_hive, path, name));
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kGetValue));
    statement.bind(1, key.id).bind(2, fold(name));
    if (!KOV_TRY(statement.step()))
        return not_found("no registry " + display(m_hive, path, name));
    return value_from_row(statement);
}

Result<std::string> RegistryBatch::get_string(std::string_view path, std::string_view name)
{
    auto value = KOV_TRY(get_value(path, name));
    // The type is checked before the bytes are read as text; a binary value is refused even if it
    // holds readable characters.
    if (value.type != kRegString && value.type != kRegExpandString)
        return make_error(ErrorCode::InvalidArgument, display(m_hive, path, name) + " is not a string");
    std::string text(value.data.begin(), value.data.end());
    // Removes a single NUL, so text stored with or without its terminator reads the same. Further
    // NULs belong to the data and stay: "ab" followed by two NULs returns three bytes.
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

Result<uint32_t> RegistryBatch::get_dword(std::string_view path, std::string_view name)
{
    auto value = KOV_TRY(get_value(path, name));
    // Checks the size as well as the type, because set_value() stores any length under any type
    // and the lines below index four bytes.
    if (value.type != kRegDword || value.data.size() != 4)
        return make_error(ErrorCode::InvalidArgument, display(m_hive, path, name) + " is not a 32-bit number");
    // Each byte is widened before shifting, since a byte of 0x80 or more shifted by 24 would
    // overflow a signed int. The bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
    return uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 | uint32_t(value.data[2]) << 16
        | uint32_t(value.data[3]) << 24;
}

// The index is counted afresh in name order on each call. If entry 0 is deleted between two calls,
// the former entry 1 becomes entry 0, so a loop that deletes while counting up would skip keys;
// subkeys() returns the whole list at once.
Result<RegistrySubkey> RegistryBatch::enum_subkey(std::string_view path, size_t index)
{
    auto offset = KOV_TRY(row_offset(index, m_hive, path));
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kSubkeys));
    statement.bind(1, key.id).bind(2, offset).bind(3, 1);
    if (!KOV_TRY(statement.step()))
        return not_found("no sub-key " + std::to_string(index) + " of " + display(m_hive, path));
    return RegistrySubkey { statement.text(0), from_stamp(statement.integer(1)) };
}

Result<RegistryValue> RegistryBatch::enum_value(std::string_view path, size_t index)
{
    auto offset = KOV_TRY(row_offset(index, m_hive, path));
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kValues));
    statement.bind(1, key.id).bind(2, offset).bind(3, 1);
    if (!KOV_TRY(statement.step()))
        return not_found("no value " + std::to_string(index) + " of " + display(m_hive, path));
    return value_from_row(statement);
}

Result<std::vector<RegistrySubkey>> RegistryBatch::subkeys(std::string_view path)
{
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kSubkeys));
    // Offset 0 and limit -1 turn the statement used for a single entry into a full listing. A key
    // without sub-keys gives an empty vector, while a missing key is NotFound.
    statement.bind(1, key.id).bind(2, 0).bind(3, -1);
    std::vector<RegistrySubkey> result;
    while (KOV_TRY(statement.step()))
        result.push_back({ statement.text(0), from_stamp(statement.integer(1)) });
    return result;
}

Result<std::vector<RegistryValue>> RegistryBatch::values(std::string_view path)
{
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kValues));
    statement.bind(1, key.id).bind(2, 0).bind(3, -1);
    std::vector<RegistryValue> result;
    while (KOV_TRY(statement.step()))
        result.push_back(value_from_row(statement));
    return result;
}

Status RegistryBatch::create_key(std::string_view path)
{
    // The qualified name selects the free function; unqualified, the member of the same name would
    // hide it. The key it returns is not needed here, just its success.
    KOV_TRY(kov::platform::create_key(m_connection, m_hive, path));
    return {};
}

Status RegistryBatch::set_value(std::string_view path, std::string_view name, uint32_t type,
    std::span<const uint8_t> data)
{
    // Names are checked before the key is created, so a bad value name leaves no new keys behind.
    KOV_TRY(check_value_name(m_hive, path, name));
    auto key = KOV_TRY(kov::platform::create_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kSetValue));
    KOV_TRY(statement.bind(1, key.id).bind(2, name).bind(3, fold(name)).bind(4, int64_t(type)).bind(5, data).run());
    // The key's time moves on each successful write, even when the stored data is the same as
    // before.
    return touch(m_connection, key.id, now_stamp());
}

Status RegistryBatch::set_string(std::string_view path, std::string_view name, std::string_view text,
    Terminator terminator, uint32_t type)
{
    // The terminator counts towards the stored size: "ab" takes 3 bytes with Included and 2 with
    // Omitted, and query_value() reports that size.
    std::vector<uint8_t> data(text.begin(), text.end());
    if (terminator == Terminator::Included)
        data.push_back(0);
    return set_value(path, name, type, data);
}

Status RegistryBatch::set_dword(std::string_view path, std::string_view name, uint32_t value)
{
    // Lowest byte first whatever the machine's own byte order, matching get_dword(): 10000 is
    // stored as 10 27 00 00 in hex.
    uint8_t data[4] = { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) };
    return set_value(path, name, kRegDword, data);
}

Status RegistryBatch::delete_value(std::string_view path, std::string_view name)
{
    KOV_TRY(check_value_name(m_hive, path, name));
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    auto statement = KOV_TRY(m_connection.statement(kDeleteValue));
    KOV_TRY(statement.bind(1, key.id).bind(2, fold(name)).run());
    // The delete succeeds even if it matches no row, so the count of changed rows tells whether
    // the value existed. It must be read before touch(), whose update would replace the count.
    if (m_connection.changes() == 0)
        return not_found("no registry " + display(m_hive, path, name));
    return touch(m_connection, key.id, now_stamp());
}

Status RegistryBatch::delete_key(std::string_view path)
{
    // A hive's root is not ours to delete (for the classes hive, "Software\Classes").
    auto names_below_root = KOV_TRY(key_names(Hive::LocalMachine, path));
    // The path is split as for the machine's hive so that the two names added for the classes hive
    // do not count. Both "" and "\" come out empty and are refused, as is the classes root when
    // addressed through its own hive.
    if (names_below_root.empty())
        return make_error(ErrorCode::InvalidArgument, "the root of " + display(m_hive, "") + " cannot be deleted");
    auto key = KOV_TRY(find_key(m_connection, m_hive, path));
    {
        // The check comes before the deletes, so a refused call has changed nothing. Removing a
        // key that still had children would leave rows whose parent id leads nowhere. The braces
        // end each statement before the next one is prepared.
        auto statement = KOV_TRY(m_connection.statement(kHasSubkeys));
        statement.bind(1, key.id);
        if (KOV_TRY(statement.step()))
            return make_error(ErrorCode::NotEmpty, display(m_hive, path) + " has sub-keys");
    }
    {
        // The values go first, while the key they refer to still exists.
        auto statement = KOV_TRY(m_connection.statement(kDeleteKeyValues));
        KOV_TRY(statement.bind(1, key.id).run());
    }
    {
        auto statement = KOV_TRY(m_connection.statement(kDeleteKey));
        KOV_TRY(statement.bind(1, key.id).run());
    }
    // A key that gets this far has at least one name below the root, so its parent is a real row;
    // that parent's time records the loss of the child.
    return touch(m_connection, key.parent, now_stamp());
}

namespace {

// Has to agree with registry_database_path(): the hive with a file per user belongs to the user,
// and the other two share the machine's file.
HiveOwner owner_of(Hive hive) { return hive == Hive::CurrentUser ? HiveOwner::User : HiveOwner::Machine; }

} // namespace

std::string registry_database_path(Hive hive)
{
    // The user's file is chosen by the effective user id at the time of the call, so a process
    // that changes its effective user reaches a different hive afterwards.
    const auto& state = machine().state_dir;
    if (hive == Hive::CurrentUser)
        return state + "/users/" + std::to_string(::geteuid()) + ".db";
    return state + "/registry.db";
}

Status Registry::run(Hive hive, Access access, const std::function<Status(RegistryBatch&)>& body)
{
    auto connection = RegistryConnection::of_file(registry_database_path(hive), owner_of(hive));
    // Taken before opening and held until commit or rollback is done, because the connection is
    // shared by the threads of the process.
    std::lock_guard guard(connection->mutex());
    KOV_TRY(connection->open());
    // The argument is true for a write transaction. Reads run in a transaction too, so the several
    // queries of one call see the same state of the database.
    KOV_TRY(connection->begin(access == Access::Write));
    RegistryBatch batch(*connection, hive);
    Status result;
    // An exception from the body must not leave the transaction open on the shared connection, so
    // it is rolled back and the exception passed on.
    try {
        result = body(batch);
    } catch (...) {
        connection->rollback();
        throw;
    }
    if (!result) {
        connection->rollback();
        return result;
    }
    // The commit's own status is returned: a body that succeeded still counts as failed if its
    // changes could not be committed.
    return connection->commit();
}

// Carries a typed result out of run(), whose body can return just a Status. The caller names T,
// and the body's type is deduced.
template<typename T, typename Body>
Result<T> Registry::read(Hive hive, Body&& body)
{
    // Empty until the body runs, so T needs no default value. The body's error is also handed to
    // run(), which rolls back and returns it. Past the status check below, the body has run and
    // succeeded, so the optional is filled.
    std::optional<Result<T>> result;
    auto status = run(hive, Access::Read, [&](RegistryBatch& batch) -> Status {
        result.emplace(body(batch));
        if (!result->ok())
            return result->error();
        return {};
    });
    if (!status)
        return status.error();
    return std::move(*result);
}

Result<RegistryKeyInfo> Registry::query_key(Hive hive, std::string_view path)
{
    return read<RegistryKeyInfo>(hive, [&](RegistryBatch& batch) { return batch.query_key(path); });
}

Status Registry::open_key(Hive hive, std::string_view path)
{
    // Existence is tested by asking for the key's information and dropping it; a missing key comes
    // back as NotFound.
    auto info = query_key(hive, path);
    if (!info)
        return info.error();
    return {};
}

Result<RegistryValueInfo> Registry::query_value(Hive hive, std::string_view path, std::string_view name,
    std::span<uint8_t> buffer)
{
    return read<RegistryValueInfo>(hive, [&](RegistryBatch& batch) { return batch.query_value(path, name, buffer); });
}

Result<RegistryValue> Registry::get_value(Hive hive, std::string_view path, std::string_view name)
{
    return read<RegistryValue>(hive, [&](RegistryBatch& batch) { return batch.get_value(path, name); });
}

Result<std::string> Registry::get_string(Hive hive, std::string_view path, std::string_view name)
{
    return read<std::string>(hive, [&](RegistryBatch& batch) { return batch.get_string(path, name); });
}

Result<uint32_t> Registry::get_dword(Hive hive, std::string_view path, std::string_view name)
{
    return read<uint32_t>(hive, [&](RegistryBatch& batch) { return batch.get_dword(path, name); });
}

Result<RegistrySubkey> Registry::enum_subkey(Hive hive, std::string_view path, size_t index)
{
    return read<RegistrySubkey>(hive, [&](RegistryBatch& batch) { return batch.enum_subkey(path, index); });
}

Result<RegistryValue> Registry::enum_value(Hive hive, std::string_view path, size_t index)
{
    return read<RegistryValue>(hive, [&](RegistryBatch& batch) { return batch.enum_value(path, index); });
}

Result<std::vector<RegistrySubkey>> Registry::subkeys(Hive hive, std::string_view path)
{
    return read<std::vector<RegistrySubkey>>(hive, [&](RegistryBatch& batch) { return batch.subkeys(path); });
}

Result<std::vector<RegistryValue>> Registry::values(Hive hive, std::string_view path)
{
    return read<std::vector<RegistryValue>>(hive, [&](RegistryBatch& batch) { return batch.values(path); });
}

Status Registry::create_key(Hive hive, std::string_view path)
{
    return transaction(hive, [&](RegistryBatch& batch) { return batch.create_key(path); });
}

Status Registry::set_value(Hive hive, std::string_view path, std::string_view name, uint32_t type,
    std::span<const uint8_t> data)
{
    return transaction(hive, [&](RegistryBatch& batch) { return batch.set_value(path, name, type, data); });
}

Status Registry::set_string(Hive hive, std::string_view path, std::string_view name, std::string_view text,
    Terminator terminator, uint32_t type)
{
    // The start entry is updated after the transaction call has succeeded, so a failed write
    // leaves it alone. Its own result is dropped: the caller learns whether the registry write
    // worked, not whether the mirroring did.
    auto status = transaction(hive, [&](RegistryBatch& batch) { return batch.set_string(path, name, text, terminator, type); });
    // The log-on start follows the machine's Run key.
    if (status.ok() && hive == Hive::LocalMachine && is_run_key(path))
        (void)mirror_run_value(name, text);
    return status;
}

Status Registry::set_dword(Hive hive, std::string_view path, std::string_view name, uint32_t value)
{
    return transaction(hive, [&](RegistryBatch& batch) { return batch.set_dword(path, name, value); });
}

Status Registry::delete_value(Hive hive, std::string_view path, std::string_view name)
{
    auto status = transaction(hive, [&](RegistryBatch& batch) { return batch.delete_value(path, name); });
    // The counterpart of the mirroring in set_string(). Deleting a value that does not exist gives
    // NotFound, so nothing is removed from the start entries then.
    if (status.ok() && hive == Hive::LocalMachine && is_run_key(path))
        (void)remove_run_value(name);
    return status;
}

Status Registry::delete_key(Hive hive, std::string_view path)
{
    return transaction(hive, [&](RegistryBatch& batch) { return batch.delete_key(path); });
}

Status Registry::transaction(Hive hive, const std::function<Status(RegistryBatch&)>& body)
{
    return run(hive, Access::Write, body);
}

Status Registry::check_integrity(Hive hive)
{
    // The bool is a placeholder, as read() needs a result type; the outcome lies in the error. The
    // lambda reaches the batch's private connection because Registry is its friend.
    auto checked = read<bool>(hive, [&](RegistryBatch& batch) -> Result<bool> {
        // quick_check reads every page; its one row says "ok" or lists damage.
        auto statement = KOV_TRY(batch.m_connection.statement("PRAGMA quick_check"));
        // Collects each row that is not "ok", so one error lists all the damage reported; an empty
        // report means the check passed.
        std::string report;
        while (KOV_TRY(statement.step())) {
            auto line = statement.text(0);
            if (line != "ok")
                report += line + "; ";
        }
        if (!report.empty())
            return make_error(ErrorCode::Io, registry_database_path(hive) + " is damaged: " + report);
        return true;
    });
    if (!checked)
        return checked.error();
    return {};
}

Registry& registry()
{
    // Built on first use, which the language makes thread-safe. Registry has no fields of its own;
    // what is shared lies in the connections.
    static Registry instance;
    return instance;
}

Status open_machine_registry()
{
    // Opens the connection that run() later gets for the machine and classes hives, under the same
    // mutex, but begins no transaction. Errors other than a denied access go back to the caller.
    auto connection = RegistryConnection::of_file(registry_database_path(Hive::LocalMachine), HiveOwner::Machine);
    std::lock_guard guard(connection->mutex());
    auto status = connection->open();
    // Root-only: whoever may not write it reads nothing there, as designed.
    if (!status && status.error().code == ErrorCode::AccessDenied)
        return {};
    return status;
}

void close_registry() { RegistryConnection::close_all(); }

} // namespace kov::platform
