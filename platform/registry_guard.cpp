#include "platform/registry_guard.h"

#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/process_stamp.h"
#include "platform/registry_files.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kov::platform {

namespace {

constexpr char kEventSource[] = "kovreg";
constexpr uint32_t kRestoredEvent = 1;
constexpr uint32_t kNotRestoredEvent = 2;
constexpr uint32_t kCopyFailedEvent = 3;
// How long a process waits for the first one to finish its look at the
// database (a quick check and a copy of a few megabytes).
constexpr Millis kEntryBound { 60000 };
constexpr Millis kEntryPoll { 10 };
constexpr mode_t kFileMode = 0600;

// SQLite's write-ahead log and its index (the "-shm" file), as the file
// format describes them.
constexpr size_t kWalHeaderSize = 32;
constexpr size_t kWalFrameHeaderSize = 24;
constexpr uint32_t kWalMagic = 0x377f0682;
constexpr size_t kIndexHeaderSize = 48;
constexpr size_t kIndexBackfillOffset = 96;
constexpr size_t kIndexReadSize = 100;

std::mutex g_sink_lock;
RegistryReportSink& report_sink()
{
    static RegistryReportSink sink;
    return sink;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

void report(const std::string& text, uint32_t event, EventType type)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    std::fflush(stderr);
    (void)report_event(kEventSource, event, text, type);
    RegistryReportSink sink;
    {
        std::lock_guard guard(g_sink_lock);
        sink = report_sink();
    }
    if (sink)
        sink(text);
}

std::optional<std::string> read_small_file(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::array<char, 128> buffer {};
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0)
        return std::nullopt;
    return std::string(buffer.data(), size_t(n));
}

off_t file_size(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Whether `first` was last changed before `second` (which exists).
bool modified_before(const std::string& first, const std::string& second)
{
    struct stat a, b;
    if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0)
        return false;
    return a.st_mtim.tv_sec < b.st_mtim.tv_sec
        || (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// A file written whole under a hidden name and renamed into place.
Status write_file_atomically(const std::string& path, const std::function<Status(const std::string&)>& fill)
{
    std::string pattern = folder_of(path) + "/." + path.substr(path.find_last_of('/') + 1) + ".new-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid())
        return Error::from_errno("cannot create a file beside " + path);
    std::string temporary = name.data();
    Status status = ::fchmod(fd.get(), kFileMode) == 0 ? fill(temporary) : Status(Error::from_errno("cannot set the mode of " + temporary));
    if (status && ::fsync(fd.get()) != 0)
        status = Error::from_errno("cannot write " + temporary);
    if (status && ::rename(temporary.c_str(), path.c_str()) != 0)
        status = Error::from_errno("cannot publish " + path);
    if (!status) {
        ::unlink(temporary.c_str());
        return status;
    }
    sync_folder(folder_of(path));
    return {};
}

uint32_t big_endian(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

uint32_t native(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// SQLite's log checksum over `bytes` (a multiple of 8), continuing `sum`.
void wal_checksum(bool big_endian_words, const uint8_t* bytes, size_t size, uint32_t sum[2])
{
    for (size_t at = 0; at + 8 <= size; at += 8) {
        uint32_t first = big_endian_words ? big_endian(bytes + at) : __builtin_bswap32(big_endian(bytes + at));
        uint32_t second = big_endian_words ? big_endian(bytes + at + 4) : __builtin_bswap32(big_endian(bytes + at + 4));
        sum[0] += first + sum[1];
        sum[1] += second + sum[0];
    }
}

// What is wrong with the log left by processes that did not stop cleanly,
// judged by its index: the frames the index counts as committed and not yet
// copied into the database must all be there, whole. Nothing when the log
// holds everything the index says it does.
std::optional<std::string> damage_of_log(const std::string& database_path)
{
    std::string index_path = database_path + "-shm";
    std::string log_path = database_path + "-wal";
    UniqueFd index(::open(index_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!index.valid())
        return std::nullopt; // no index: SQLite rebuilds it from the log, and nothing says what is missing
    std::array<uint8_t, kIndexReadSize> header {};
    if (::pread(index.get(), header.data(), header.size(), 0) != ssize_t(header.size()))
        return std::nullopt;
    // Two copies of the index header; a torn update of the index itself
    // tells nothing about the log.
    if (std::memcmp(header.data(), header.data() + kIndexHeaderSize, kIndexHeaderSize) != 0 || header[12] == 0)
        return std::nullopt;
    uint32_t last_frame = native(header.data() + 16);
    uint32_t backfilled = native(header.data() + kIndexBackfillOffset);
    uint16_t stored_page_size;
    std::memcpy(&stored_page_size, header.data() + 14, sizeof stored_page_size);
    uint32_t page_size = stored_page_size;
    if (page_size == 1)
        page_size = 65536;
    if (last_frame == 0 || backfilled >= last_frame)
        return std::nullopt; // everything committed is in the database file already
    // The index keeps the log's salt as the log's own bytes.
    const uint8_t* salt = header.data() + 32;

    UniqueFd log(::open(log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!log.valid())
        return "its write-ahead log is missing (" + std::to_string(last_frame - backfilled) + " committed pages lost)";
    size_t frame_size = kWalFrameHeaderSize + page_size;
    std::vector<uint8_t> log_header(kWalHeaderSize);
    if (::pread(log.get(), log_header.data(), log_header.size(), 0) != ssize_t(log_header.size()))
        return std::string("its write-ahead log is cut short");
    uint32_t magic = big_endian(log_header.data());
    if ((magic & ~1u) != kWalMagic || big_endian(log_header.data() + 8) != page_size
        || std::memcmp(log_header.data() + 16, salt, 8) != 0)
        return std::string("its write-ahead log does not belong to it");
    bool big_endian_words = magic & 1;
    uint32_t sum[2] = { 0, 0 };
    wal_checksum(big_endian_words, log_header.data(), 24, sum);
    if (sum[0] != big_endian(log_header.data() + 24) || sum[1] != big_endian(log_header.data() + 28))
        return std::string("the header of its write-ahead log is damaged");

    std::vector<uint8_t> frame(frame_size);
    for (uint32_t number = 1; number <= last_frame; ++number) {
        off_t at = off_t(kWalHeaderSize + size_t(number - 1) * frame_size);
        if (::pread(log.get(), frame.data(), frame.size(), at) != ssize_t(frame.size()))
            return "its write-ahead log is cut short at page " + std::to_string(number) + " of " + std::to_string(last_frame);
        wal_checksum(big_endian_words, frame.data(), 8, sum);
        wal_checksum(big_endian_words, frame.data() + kWalFrameHeaderSize, page_size, sum);
        if (std::memcmp(frame.data() + 8, salt, 8) != 0 || big_endian(frame.data() + 16) != sum[0] || big_endian(frame.data() + 20) != sum[1])
            return "its write-ahead log is torn at page " + std::to_string(number) + " of " + std::to_string(last_frame);
    }
    return std::nullopt;
}

struct Handle {
    sqlite3* db { nullptr };
    ~Handle() { sqlite3_close(db); }
};

int open_plain(const std::string& path, int flags, Handle& handle)
{
    int result = sqlite3_open_v2(path.c_str(), &handle.db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (result == SQLITE_OK)
        sqlite3_busy_timeout(handle.db, 5000);
    return result;
}

bool is_damage(int result)
{
    int primary = result & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Runs `sql` for its text rows. Damage is reported in `damage`; any other
// failure is an error.
Status text_rows(sqlite3* db, const char* sql, std::vector<std::string>& rows, std::optional<std::string>& damage)
{
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            auto* text = sqlite3_column_text(statement, 0);
            rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
    }
    std::string message = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    if (result == SQLITE_DONE)
        return {};
    if (is_damage(result)) {
        damage = message;
        return {};
    }
    return make_error(ErrorCode::Io, std::string("cannot look at the registry database: ") + message);
}

// Opens the database as SQLite will and, when `thoroughly`, runs the quick
// check. The damage found, if any.
Result<std::optional<std::string>> damage_of_database(const std::string& path, bool thoroughly)
{
    Handle handle;
    int result = open_plain(path, SQLITE_OPEN_READWRITE, handle);
    std::optional<std::string> damage;
    if (result != SQLITE_OK) {
        if (is_damage(result))
            return std::optional<std::string>(sqlite3_errstr(result));
        return make_error(ErrorCode::Io, "cannot open " + path + ": " + sqlite3_errstr(result));
    }
    std::vector<std::string> rows;
    KOV_TRY(text_rows(handle.db, thoroughly ? "PRAGMA quick_check" : "PRAGMA user_version", rows, damage));
    if (damage)
        return damage;
    if (thoroughly) {
        std::string found;
        for (const auto& row : rows) {
            if (row != "ok")
                found += (found.empty() ? "" : "; ") + row;
        }
        if (!found.empty())
            return std::optional<std::string>(found);
    }
    return std::optional<std::string>();
}

Status back_up(const std::string& database_path)
{
    Handle source;
    int result = open_plain(database_path, SQLITE_OPEN_READWRITE, source);
    if (result != SQLITE_OK)
        return make_error(ErrorCode::Io, "cannot open " + database_path + ": " + sqlite3_errstr(result));
    return write_file_atomically(good_copy_path(database_path), [&](const std::string& temporary) -> Status {
        Handle copy;
        int opened = open_plain(temporary, SQLITE_OPEN_READWRITE, copy);
        if (opened != SQLITE_OK)
            return make_error(ErrorCode::Io, "cannot open " + temporary + ": " + sqlite3_errstr(opened));
        sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", source.db, "main");
        if (!backup)
            return make_error(ErrorCode::Io, std::string("cannot copy the registry: ") + sqlite3_errmsg(copy.db));
        int stepped = sqlite3_backup_step(backup, -1);
        int finished = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE || finished != SQLITE_OK)
            return make_error(ErrorCode::Io, std::string("cannot copy the registry: ") + sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished));
        return {};
    });
}

Status copy_file(const std::string& from, const std::string& to)
{
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid() || !out.valid())
        return Error::from_errno("cannot copy " + from);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0)
            return Error::from_errno("cannot read " + from);
        if (n == 0)
            return {};
        for (ssize_t done = 0; done < n;) {
            ssize_t written = ::write(out.get(), buffer.data() + done, size_t(n - done));
            if (written < 0)
                return Error::from_errno("cannot write " + to);
            done += written;
        }
    }
}

// Puts the damaged files aside (one generation) and the good copy in place.
Status restore(const std::string& path)
{
    std::string good = good_copy_path(path);
    std::string damaged = damaged_copy_path(path);
    if (::rename(path.c_str(), damaged.c_str()) != 0)
        return Error::from_errno("cannot put " + path + " aside");
    if (::rename((path + "-wal").c_str(), (damaged + "-wal").c_str()) != 0 && errno == ENOENT)
        ::unlink((damaged + "-wal").c_str()); // the aside copy has no log of another generation
    ::unlink((path + "-shm").c_str());
    return write_file_atomically(path, [&](const std::string& temporary) { return copy_file(good, temporary); });
}

std::string stamp_of(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "?";
    std::array<char, 64> text {};
    struct tm fields;
    ::gmtime_r(&st.st_mtime, &fields);
    std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S UTC", &fields);
    return text.data();
}

// The look at the database of the first process to open it. Holds the
// exclusive lock, so nobody else has the database open.
Status look_at_database(const std::string& path)
{
    if (file_size(path) < 0)
        return {}; // a fresh machine: the database is made as it is opened
    std::string boot_path = path + ".boot";
    bool after_boot = read_small_file(boot_path).value_or("") != current_boot_id();
    bool unclean = file_size(path + "-wal") > 0;

    // The log's index outlives a crash, and says what the log must hold,
    // even when the log itself is gone.
    std::optional<std::string> damage = damage_of_log(path);
    if (!damage) {
        auto found = damage_of_database(path, after_boot || unclean);
        if (!found)
            return found.error();
        damage = *found;
    }

    if (damage) {
        std::string good = good_copy_path(path);
        auto checked = file_size(good) > 0 ? damage_of_database(good, true) : Result<std::optional<std::string>>(std::optional<std::string>("none"));
        if (!checked || *checked) {
            report("The registry database " + path + " is damaged (" + *damage + ") and there is no good copy to "
                    "restore; it is left as it is and nothing can use the machine's settings until it is "
                    "repaired or removed.",
                kNotRestoredEvent, EventType::Error);
            return make_error(ErrorCode::Io, "the registry database " + path + " is damaged: " + *damage);
        }
        auto restored = restore(path);
        if (!restored) {
            report("The registry database " + path + " is damaged (" + *damage + ") and its good copy could not be "
                    "restored: " + restored.error().message,
                kNotRestoredEvent, EventType::Error);
            return make_error(ErrorCode::Io, "the registry database " + path + " is damaged: " + *damage);
        }
        report("The registry database " + path + " was damaged (" + *damage + "); its last good copy of "
                + stamp_of(good) + " was restored. The damaged database was kept as " + damaged_copy_path(path) + ".",
            kRestoredEvent, EventType::Warning);
    }

    // Checked since this boot.
    if (read_small_file(boot_path).value_or("") != current_boot_id()) {
        (void)write_file_atomically(boot_path, [](const std::string& temporary) -> Status {
            UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CLOEXEC));
            const auto& id = current_boot_id();
            if (!fd.valid() || ::write(fd.get(), id.data(), id.size()) != ssize_t(id.size()))
                return Error::from_errno("cannot write " + temporary);
            return {};
        });
    }
    // Found good (or made good): it is the new last good copy, unless the
    // copy there is newer than every change.
    if (!damage && file_size(path + "-wal") <= 0 && modified_before(path, good_copy_path(path)))
        return {};
    auto copied = back_up(path);
    if (!copied)
        report("The last good copy of the registry could not be written: " + copied.error().message, kCopyFailedEvent,
            EventType::Warning);
    return {};
}

} // namespace

std::string good_copy_path(const std::string& database_path) { return database_path + ".good"; }

std::string damaged_copy_path(const std::string& database_path) { return database_path + ".damaged"; }

void set_registry_report_sink(RegistryReportSink sink)
{
    std::lock_guard guard(g_sink_lock);
    report_sink() = std::move(sink);
}

Result<UniqueFd> enter_machine_hive(const std::string& database_path)
{
    std::string lock_path = folder_of(database_path) + "/registry.lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!lock.valid())
        return UniqueFd {}; // not root (or no state folder yet): the database's own checks decide
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        auto looked = look_at_database(database_path);
        if (!looked)
            return looked.error();
        // Another process may slip in between; it then looks once more.
        if (::flock(lock.get(), LOCK_SH) != 0)
            return Error::from_errno("cannot share " + lock_path);
        return lock;
    }
    auto give_up = std::chrono::steady_clock::now() + kEntryBound;
    while (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return Error::from_errno("cannot share " + lock_path);
        if (std::chrono::steady_clock::now() >= give_up)
            return make_error(ErrorCode::Busy, "the registry database is being checked for too long");
        std::this_thread::sleep_for(kEntryPoll);
    }
    return lock;
}

} // namespace kov::platform
